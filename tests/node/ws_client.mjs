// A scripted WebSocket client for the end-to-end tests, on the `ws` package.
//
//   node ws_client.mjs URL STEPS_JSON
//
// Prints one JSON line per thing that happens:
//   {"ev":"open"}  {"ev":"text","data":...}  {"ev":"binary","b64":...}
//   {"ev":"close","code":N,"reason":...}  {"ev":"http","status":N,"body":...}
//   {"ev":"error","message":...}  {"ev":"timeout","step":...}
// STEPS is an array run in order once the connection is open; each step is one of
//   {"text": "..."}                  send a text message
//   {"binary_b64": "..."}            send a binary message
//   {"binary_size": N}               send a binary message of N bytes ('a')
//   {"sleep_ms": N}
//   {"wait_text": "substring"}       until a text message holding the substring arrived
//   {"wait_output": "substring"}     until the binary output so far holds the substring
//   {"wait_close": true}             until the server closed the connection
//   {"pause": true}                  stop reading from the socket
//   {"close": true}                  close normally (1000)
//   {"terminate": true}              drop the TCP connection
// A step waits at most STEP_TIMEOUT_MS (default 15000). Binary messages are printed as
// base64 unless QUIET_BINARY is set (then only "len").
import WebSocket from 'ws';

const [url, stepsText] = process.argv.slice(2);
const steps = JSON.parse(stepsText || '[]');
const stepTimeout = Number(process.env.STEP_TIMEOUT_MS || 15000);
const quietBinary = !!process.env.QUIET_BINARY;

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
let output = Buffer.alloc(0);
const texts = [];
let closed = null;
let opened = false;
const waiters = new Set();
const poke = () => { for (const w of [...waiters]) w(); };

const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
ws.binaryType = 'nodebuffer';

ws.on('unexpected-response', (req, res) => {
  let body = '';
  res.on('data', (d) => { body += d; });
  res.on('end', () => { out({ ev: 'http', status: res.statusCode, body }); process.exit(0); });
});
ws.on('error', (e) => out({ ev: 'error', message: String(e.message || e) }));
ws.on('message', (data, isBinary) => {
  if (isBinary) {
    output = Buffer.concat([output, data]);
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
    if (step.text !== undefined) ws.send(step.text, { binary: false });
    else if (step.binary_b64 !== undefined) ws.send(Buffer.from(step.binary_b64, 'base64'), { binary: true });
    else if (step.binary_size !== undefined) ws.send(Buffer.alloc(step.binary_size, 'a'), { binary: true });
    else if (step.sleep_ms !== undefined) await new Promise((r) => setTimeout(r, step.sleep_ms));
    else if (step.wait_text !== undefined) {
      if (!await until(() => texts.some((t) => t.includes(step.wait_text)), JSON.stringify(step))) break;
    } else if (step.wait_output !== undefined) {
      if (!await until(() => output.includes(step.wait_output), JSON.stringify(step))) break;
    } else if (step.wait_close) {
      if (!await until(() => closed !== null, 'wait_close')) break;
    } else if (step.pause) ws._socket.pause();
    else if (step.close) ws.close(1000);
    else if (step.terminate) ws.terminate();
  }
  if (closed === null) {
    if (ws.readyState === WebSocket.OPEN) ws.close(1000);
    await until(() => closed !== null, 'final close');
  }
  process.exit(0);
});
