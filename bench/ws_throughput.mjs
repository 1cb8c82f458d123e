// Terminal output throughput of one session printing FILE, as a client sees it:
//   node bench/ws_throughput.mjs ws URL TOKEN FILE     the WebSocket terminal endpoint
//   node bench/ws_throughput.mjs stdio YORBED FILE     `serve --stdio` and pty.attach
// The clock runs from the keystroke that starts `cat` to the end of the session; the
// shell's start-up is not counted. Prints one line: mode, bytes received, seconds, MB/s.
// complete=0 marks a run whose client was dropped for falling behind (its figure is void).
import { spawn } from 'node:child_process';
import { statSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/node/package.json', import.meta.url));
const WebSocket = require('ws');

const [mode, a, b, c] = process.argv.slice(2);
const report = (bytes, t0, file) => {
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  const size = statSync(file).size;
  console.log(`mode=${mode} file_bytes=${size} received=${bytes} complete=${bytes >= size ? 1 : 0} seconds=${s.toFixed(3)} MBps=${(size / 1e6 / s).toFixed(1)}`);
  process.exit(0);
};

if (mode === 'ws') {
  const [url, token, file] = [a, b, c];
  const ws = new WebSocket(url, { perMessageDeflate: false });
  let bytes = 0, t0 = null;
  ws.on('open', () => ws.send(JSON.stringify({ type: 'auth', token, session_id: 'bench', attachment_id: 'b' })));
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      setTimeout(() => { t0 = process.hrtime.bigint(); ws.send(Buffer.from(`exec cat ${file}\n`), { binary: true }); }, 300);
      return;
    }
    if (t0 !== null) bytes += data.length;
  });
  ws.on('close', () => report(bytes, t0, file));
} else if (mode === 'stdio') {
  const [yorbed, file] = [a, b];
  const child = spawn(yorbed, ['serve', '--stdio'], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, SHELL: '/bin/sh' } });
  let bytes = 0, t0 = null, rest = '';
  const send = (o) => child.stdin.write(JSON.stringify(o) + '\n');
  const ids = { session_id: 'bench', attachment_id: 'b', client_attachment_token: 'k' };
  send({ id: 1, method: 'pty.attach', params: { ...ids, cols: 80, rows: 24 } });
  child.stdout.setEncoding('latin1');
  child.stdout.on('data', (chunk) => {
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const m = JSON.parse(line);
      if (m.event === 'pty.ready') {
        setTimeout(() => {
          t0 = process.hrtime.bigint();
          send({ id: 2, method: 'pty.write', params: { ...ids, data_base64: Buffer.from(`exec cat ${file}\n`).toString('base64') } });
        }, 300);
      } else if (m.event === 'pty.data' && t0 !== null) {
        const s = m.data_base64;
        bytes += (s.length / 4) * 3 - (s.endsWith('==') ? 2 : s.endsWith('=') ? 1 : 0);
      } else if (m.event === 'pty.exit') {
        child.kill();
        report(bytes, t0, file);
      }
    }
  });
}
