// Peer measurement for the terminal model benchmarks: how fast @xterm/headless takes in
// the same output (fed synchronously in 32 KiB chunks, the writeSync path), and how long
// it needs to serialize a full scrollback.
//   node xterm_headless_bench.mjs parse FILE...
//   node xterm_headless_bench.mjs serialize FILE
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Terminal } = require('@xterm/headless');
const { SerializeAddon } = require('@xterm/addon-serialize');

const COLS = 200, ROWS = 50, SCROLLBACK = 16384, CHUNK = 32768;

function feed(term, data) {
  for (let off = 0; off < data.length; off += CHUNK) {
    term._core.writeSync(data.subarray(off, Math.min(off + CHUNK, data.length)));
  }
}

const [mode, ...files] = process.argv.slice(2);
if (mode === 'parse') {
  for (const file of files) {
    const data = readFileSync(file);
    const term = new Terminal({ cols: COLS, rows: ROWS, scrollback: SCROLLBACK, allowProposedApi: true });
    const t0 = performance.now();
    const c0 = process.cpuUsage();
    feed(term, data);
    const secs = (performance.now() - t0) / 1000;
    const c = process.cpuUsage(c0);
    const cpu = (c.user + c.system) / 1e6;
    // cpu_mb_s last: throughput per CPU second, comparable on a busy machine.
    console.log(`xterm-headless parse file=${file.split('/').pop()} bytes=${data.length} ` +
      `secs=${secs.toFixed(3)} wall_mb_s=${(data.length / secs / 1e6).toFixed(1)} cpu_secs=${cpu.toFixed(3)} ` +
      `cpu_mb_s=${(data.length / cpu / 1e6).toFixed(1)}`);
    term.dispose();
  }
} else if (mode === 'serialize') {
  const data = readFileSync(files[0]);
  const term = new Terminal({ cols: COLS, rows: ROWS, scrollback: SCROLLBACK, allowProposedApi: true });
  feed(term, data);
  const ser = new SerializeAddon();
  term.loadAddon(ser);
  const times = [];
  let size = 0;
  for (let i = 0; i < 3; i++) {
    const c0 = process.cpuUsage();
    size = ser.serialize().length;
    const c = process.cpuUsage(c0);
    times.push((c.user + c.system) / 1000);
  }
  times.sort((a, b) => a - b);
  console.log(`xterm-headless serialize file=${files[0].split('/').pop()} lines=${term.buffer.normal.length} ` +
    `cpu_ms_median=${times[1].toFixed(1)} chars=${size} rss_mib=${(process.memoryUsage().rss / 1048576).toFixed(0)}`);
} else {
  console.error('usage: node xterm_headless_bench.mjs parse FILE... | serialize FILE');
  process.exit(2);
}
