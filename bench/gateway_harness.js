'use strict';
// Shared pieces of the end-to-end benches: starting the test RTSP source and a
// private copy of the gateway, reading a process's CPU time and memory from
// /proc, and the little fragmented-MP4 box walking the clients need.
// Everything started here is killed when the bench process exits.
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const buildDir = path.resolve(process.env.ORVATEL_BUILD_DIR || path.join(root, 'build-bench'));
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

function wsModule() {
  return require(path.join(root, 'tests/peer/node_modules/ws'));
}

// --key value pairs over defaults; numbers stay numbers.
function parseArgs(defaults) {
  const out = { ...defaults };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in defaults)) throw new Error(`unknown option --${key}; known: ${Object.keys(defaults).join(', ')}`);
    const v = argv[i + 1];
    if (v === undefined) throw new Error(`--${key} needs a value`);
    out[key] = typeof defaults[key] === 'number' ? Number(v) : v;
  }
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

const started = new Set();
function killAllStarted() {
  for (const child of started) {
    try { child.kill('SIGKILL'); } catch (_) { /* already gone */ }
  }
  started.clear();
}
process.on('exit', killAllStarted);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(130));

// Every program runs with the open-file limit raised to the hard limit, and
// dies with this process even if it is killed outright.
function spawnOwned(cmd, args, opts = {}) {
  const wrapped = ['-c', 'ulimit -n "$(ulimit -Hn)" && exec setpriv --pdeathsig SIGKILL -- "$@"', 'bench', cmd, ...args];
  const child = spawn('bash', wrapped, { stdio: ['ignore', 'ignore', 'ignore'], ...opts });
  started.add(child);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    started.delete(child);
    resolve(signal ? 128 : code);
  }));
  return child;
}

async function stopOwned(child, limitMs = 10000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
  await child.exited;
  clearTimeout(timer);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function portAccepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

function requireBinary(p) {
  if (!fs.existsSync(p)) {
    throw new Error(`${p} is missing: build with ORVATEL_CMAKE_ARGS=-DORVATEL_BENCH=ON scripts/build ${path.relative(root, buildDir)} none`);
  }
  return p;
}

// The test source; resolves once it prints READY.
async function startRtspServer({ size } = {}) {
  const bin = requireBinary(path.join(buildDir, 'tests/rtsp_test_server'));
  const port = await freePort();
  const args = [String(port), '--exit-with-stdin'];
  if (size) args.push('--size', size);
  const child = spawnOwned(bin, args, { stdio: ['pipe', 'pipe', 'ignore'] });
  await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('RTSP test server did not start')), 15000);
    child.stdout.on('data', (d) => {
      text += d.toString();
      if (text.includes('READY')) { clearTimeout(timer); resolve(); }
    });
    child.on('exit', (code) => reject(new Error(`RTSP test server exited with ${code}`)));
  });
  child.stdout.resume();
  return { child, pid: child.pid, port, url: (mount) => `rtsp://127.0.0.1:${port}${mount}` };
}

// A plain ffmpeg reader of a mount that copies the video to nowhere and
// reports how far into the media it got: the pace the source itself keeps.
function startReferenceReader(url) {
  const args = ['-nostdin', '-v', 'error', '-rtsp_transport', 'tcp', '-i', url, '-map', '0:v', '-c', 'copy',
    '-f', 'null', '-', '-progress', 'pipe:1', '-stats_period', '0.2'];
  const child = spawnOwned('ffmpeg', args, { stdio: ['ignore', 'pipe', 'ignore'] });
  let media = NaN;
  let at = NaN;
  let rest = '';
  child.stdout.on('data', (d) => {
    const lines = (rest + d.toString()).split('\n');
    rest = lines.pop();
    for (const l of lines) {
      if (l.startsWith('out_time_us=')) {
        const v = Number(l.slice(12));
        if (Number.isFinite(v) && v > 0) { media = v / 1e6; at = nowMs(); }
      }
    }
  });
  return { child, pid: child.pid, progress: () => ({ media, at }), stop: () => stopOwned(child) };
}

// A private copy of the gateway with its ini beside it, as in production;
// env adds to the gateway's environment (e.g. GLIBC_TUNABLES for a diagnosis),
// wrap goes in front of its command line (e.g. ['env', 'LD_PRELOAD=...'] for a
// profiler that must see the gateway alone; each program of it must exec the next).
// bin: another build of the gateway, for a comparison in one run.
async function startGateway({ extraIni = '', env = {}, wrap = [], bin = '' } = {}) {
  bin = requireBinary(bin ? path.resolve(bin) : path.join(buildDir, 'orvatel'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvatel-bench-'));
  fs.copyFileSync(bin, path.join(dir, 'orvatel'));
  fs.chmodSync(path.join(dir, 'orvatel'), 0o755);
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'orvatel.ini'), `[ws]\nport = ${port}\n${extraIni}`);
  const out = fs.openSync(path.join(dir, 'stdout.txt'), 'w');
  const err = fs.openSync(path.join(dir, 'stderr.txt'), 'w');
  const command = [...wrap, path.join(dir, 'orvatel')];
  const child = spawnOwned(command[0], command.slice(1), { cwd: dir, stdio: ['ignore', out, err], env: { ...process.env, ...env } });
  fs.closeSync(out);
  fs.closeSync(err);
  const deadline = nowMs() + 20000;
  while (!(await portAccepts(port))) {
    if (child.exitCode !== null || nowMs() > deadline) {
      throw new Error(`gateway did not start: ${fs.readFileSync(path.join(dir, 'stderr.txt'), 'utf8')}`);
    }
    await sleep(50);
  }
  return {
    child,
    pid: child.pid,
    port,
    dir,
    url: `ws://127.0.0.1:${port}/`,
    logText() {
      const logs = path.join(dir, 'logs');
      if (!fs.existsSync(logs)) return '';
      return fs.readdirSync(logs).filter((f) => f.endsWith('.log')).sort()
        .map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('');
    },
    // How the process ended, when it has: for the message of a failed bench.
    exitNote() {
      if (child.exitCode === null && child.signalCode === null) return 'still running';
      return child.signalCode ? `killed by ${child.signalCode}` : `exited with ${child.exitCode}`;
    },
    // The gateway's standard output and error (engine and media-library diagnostics).
    output() {
      const read = (f) => fs.readFileSync(path.join(dir, f), 'utf8');
      return read('stdout.txt') + read('stderr.txt');
    },
    async stop() {
      await stopOwned(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// --gateway-env "A=1,B=2" as an environment object, for a diagnosis run
// (GLIBC_TUNABLES, LD_PRELOAD, ...).
function gatewayEnv(text) {
  if (!text) return {};
  return Object.fromEntries(text.split(',').map((kv) => {
    const eq = kv.indexOf('=');
    if (eq <= 0) throw new Error(`--gateway-env wants NAME=VALUE, not ${kv}`);
    return [kv.slice(0, eq), kv.slice(eq + 1)];
  }));
}

// utime + stime of every thread of the process, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // Fields after the command name, which may hold blanks; utime and stime are fields 14 and 15.
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(rest[11]) + Number(rest[12])) / CLOCK_TICKS;
}

// Per thread: CPU seconds and context switches (voluntary + involuntary).
function threadStats(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const switches = [...status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)].reduce((a, m) => a + Number(m[1]), 0);
      out.set(tid, { cpu: (Number(rest[11]) + Number(rest[12])) / CLOCK_TICKS, switches });
    } catch (_) { /* the thread ended */ }
  }
  return out;
}

// Context switches of all threads of the process.
function contextSwitches(pid) {
  let sum = 0;
  for (const t of threadStats(pid).values()) sum += t.switches;
  return sum;
}

function statusField(pid, name) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${name}:`));
  return line ? Number(line.split(/\s+/)[1]) : NaN;
}

function rssBytes(pid) { return statusField(pid, 'VmRSS') * 1024; }
function threadCount(pid) { return statusField(pid, 'Threads'); }

// Busy and total jiffies of the whole machine, for how loaded it was.
function machineJiffies() {
  const f = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = f[3] + f[4];
  const total = f.reduce((a, b) => a + b, 0);
  return { busy: total - idle, total };
}

// Other work on the machine skews every figure: each bench prints this first.
function machineNote() {
  const [one, five] = os.loadavg();
  return `${new Date().toISOString()}; ${os.cpus().length} cores, load average ${one.toFixed(1)} (1 min), ${five.toFixed(1)} (5 min)`;
}

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const idx = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[idx];
}

const median = (values) => percentile(values, 50);

// ISO-BMFF boxes in buf[start, end): [{type, start, end, body}], stopping at a cut box.
function boxes(buf, start = 0, end = buf.length) {
  const out = [];
  let off = start;
  while (off + 8 <= end) {
    let size = buf.readUInt32BE(off);
    let header = 8;
    if (size === 1) {
      if (off + 16 > end) break;
      size = Number(buf.readBigUInt64BE(off + 8));
      header = 16;
    } else if (size === 0) {
      size = end - off;
    }
    if (size < header || off + size > end) break;
    out.push({ type: buf.toString('latin1', off + 4, off + 8), start: off, end: off + size, body: off + header });
    off += size;
  }
  return out;
}

function findBox(buf, list, type) { return list.find((b) => b.type === type); }

// The track timescale from an initialisation segment's moov (first trak).
function timescaleOf(buf, moov) {
  const trak = findBox(buf, boxes(buf, moov.body, moov.end), 'trak');
  const mdia = trak && findBox(buf, boxes(buf, trak.body, trak.end), 'mdia');
  const mdhd = mdia && findBox(buf, boxes(buf, mdia.body, mdia.end), 'mdhd');
  if (!mdhd) return NaN;
  const version = buf[mdhd.body];
  return buf.readUInt32BE(mdhd.body + (version === 1 ? 20 : 12));
}

// Base media decode time (tfdt) of a moof's first traf.
function decodeTimeOf(buf, moof) {
  const traf = findBox(buf, boxes(buf, moof.body, moof.end), 'traf');
  const tfdt = traf && findBox(buf, boxes(buf, traf.body, traf.end), 'tfdt');
  if (!tfdt) return NaN;
  return buf[tfdt.body] === 1 ? Number(buf.readBigUInt64BE(tfdt.body + 4)) : buf.readUInt32BE(tfdt.body + 4);
}

const VIDEO_MARKER = 0x01010101;
const AUDIO_MARKER = 0x02020202;

module.exports = {
  root, buildDir, wsModule, parseArgs, sleep, nowMs,
  spawnOwned, stopOwned, killAllStarted, freePort, gatewayEnv,
  startRtspServer, startGateway, startReferenceReader,
  cpuSeconds, rssBytes, threadCount, threadStats, contextSwitches, machineJiffies, machineNote,
  percentile, median,
  boxes, findBox, timescaleOf, decodeTimeOf, VIDEO_MARKER, AUDIO_MARKER,
};
