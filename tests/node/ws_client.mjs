// A scripted WebSocket client for the end-to-end tests, on the `ws` package.
//
//   node ws_client.mjs URL STEPS_JSON
//
// Prints one JSON line per thing that happens:
//   {"ev":"open"}  {"ev":"text","data":...}  {"ev":"binary","b64":...}
//   {"ev":"close","code":N,"reason":...}  {"ev":"http","status":N,"body":...}
//   {"ev":"error","message":...}  {"ev":"timeout","step":...}
// STEPS is an array run in order once the connection is open; each step is one of
//   {"text": "...", "pad_to": N}     send a text message (padded with blanks to N bytes)
//   {"binary_b64": "..."}            send a binary message
//   {"binary_size": N}               send a binary message of N bytes ('a')
//   {"sleep_ms": N}
//   {"wait_text": "substring"}       until a text message holding the substring arrived
//   {"wait_output": "substring"}     until the binary output so far holds the substring
//   {"wait_close": true}             until the server closed the connection
//   {"pause": true}                  stop reading from the socket; {"resume": true} reads again
//   {"touch": PATH}                  create or rewrite a file
//   {"close": true}                  close normally (1000)
//   {"terminate": true}              drop the TCP connection
// A step waits at most STEP_TIMEOUT_MS (default 15000). Binary messages are printed as
// base64 unless QUIET_BINARY is set (then only "len"). ORIGIN sets an Origin header.
import { writeFileSync } from 'node:fs';
import WebSocket from 'ws';

const [url, stepsText] = process.argv.slice(2);
const steps = JSON.parse(stepsText || '[]');
const stepTimeout = Number(process.env.STEP_TIMEOUT_MS || 15000);
const quietBinary = !!process.env.QUIET_BINARY;

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
// Binary output: all chunks, plus a short tail so that waits for a text only look at
// new bytes (a session may print many megabytes).
const chunks = [];
let tail = Buffer.alloc(0);
const found = new Set();
const needles = new Set();
function watchOutput(needle) {
  if (!found.has(needle) && Buffer.concat(chunks).includes(needle)) found.add(needle);
  needles.add(needle);
  return () => found.has(needle);
}
const texts = [];
let closed = null;
let opened = false;
const waiters = new Set();
const poke = () => { for (const w of [...waiters]) w(); };

const opts = { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 };
if (process.env.ORIGIN) opts.origin = process.env.ORIGIN;
const ws = new WebSocket(url, opts);
ws.binaryType = 'nodebuffer';

ws.on('unexpected-response', (req, res) => {
  let body = '';
  res.on('data', (d) => { body += d; });
  res.on('end', () => { out({ ev: 'http', status: res.statusCode, body }); process.exit(0); });
});
ws.on('error', (e) => out({ ev: 'error', message: String(e.message || e) }));
ws.on('message', (data, isBinary) => {
  if (isBinary) {
    chunks.push(data);
    const joined = Buffer.concat([tail, data]);
    for (const n of needles) if (!found.has(n) && joined.includes(n)) found.add(n);
    tail = joined.subarray(Math.max(0, joined.length - 4096));
    out(quietBinary ? { ev: 'binary', len: data.length } : { ev: 'binary', b64: data.toString('base64') });
  } else {
    const s = data.toString('utf8');
    texts.push(s);
    out({ ev: 'text', data: s });
  }
  poke();
});
ws.on('close', (code, reason) => {
  closed = { code, reason: reason.toString('utf8') };
  out({ ev: 'close', code, reason: closed.reason });
  if (!opened) process.exit(0);
  poke();
});

function until(pred, label) {
  return new Promise((resolve) => {
    if (pred()) return resolve(true);
    const timer = setTimeout(() => { waiters.delete(check); out({ ev: 'timeout', step: label }); resolve(false); },
      stepTimeout);
    const check = () => { if (pred()) { clearTimeout(timer); waiters.delete(check); resolve(true); } };
    waiters.add(check);
  });
}

ws.on('open', async () => {
  opened = true;
  out({ ev: 'open' });
  for (const step of steps) {
    if (step.text !== undefined) {
      const t = step.pad_to ? step.text + ' '.repeat(Math.max(0, step.pad_to - Buffer.byteLength(step.text)))
        : step.text;
      ws.send(t, { binary: false });
    }
    else if (step.binary_b64 !== undefined) ws.send(Buffer.from(step.binary_b64, 'base64'), { binary: true });
    else if (step.binary_size !== undefined) ws.send(Buffer.alloc(step.binary_size, 'a'), { binary: true });
    else if (step.sleep_ms !== undefined) await new Promise((r) => setTimeout(r, step.sleep_ms));
    else if (step.wait_text !== undefined) {
      if (!await until(() => texts.some((t) => t.includes(step.wait_text)), JSON.stringify(step))) break;
    } else if (step.wait_output !== undefined) {
      if (!await until(watchOutput(step.wait_output), JSON.stringify(step))) break;
    } else if (step.wait_close) {
      if (!await until(() => closed !== null, 'wait_close')) break;
    } else if (step.pause) ws._socket.pause();
    else if (step.resume) ws._socket.resume();
    else if (step.touch !== undefined) writeFileSync(step.touch, 'x');
    else if (step.close) ws.close(1000);
    else if (step.terminate) ws.terminate();
  }
  if (closed === null) {
    if (ws.readyState === WebSocket.OPEN) ws.close(1000);
    await until(() => closed !== null, 'final close');
  }
  process.exit(0);
});
