'use strict';
// CPU per playing stream: the gateway with N sessions on the shared /av mount
// against N ffmpeg CLI processes doing the same two fragmented-MP4 remuxes of
// the same mount (one process, two outputs, output to /dev/null).
// CPU is utime+stime from /proc/<pid>/stat over a steady window after warm-up.
//   node bench/e2e_cpu.js [--sessions 10,50] [--warmup 5] [--window 20]
//        [--cli-warmup 10] [--workers 2] [--size 640x360] [--perf FILE]
//        [--gateway-env NAME=VALUE]
// --perf records the gateway's window with `perf record -g` into FILE
// (and FILE.cli for the ffmpeg processes), for `perf report -i FILE`;
// --threads 1 lists the gateway's busiest threads over the window.
const fs = require('fs');
const h = require('./gateway_harness');
const { ClientPool, keepUp } = require('./ws_client_pool');

const opt = h.parseArgs({ sessions: '10,50', warmup: 5, window: 20, 'cli-warmup': 10, workers: 2, size: '640x360', perf: '', 'gateway-env': '', threads: 0 });
const MOVFLAGS = 'default_base_moof+frag_keyframe+empty_moov+isml+faststart';
const TARGET = 0.8;

// Bytes the process passed to write calls (here: ffmpeg's writes to /dev/null).
function writtenBytes(pid) {
  const line = fs.readFileSync(`/proc/${pid}/io`, 'utf8').split('\n').find((l) => l.startsWith('wchar:'));
  return Number(line.split(/\s+/)[1]);
}

function startPerf(file, pids) {
  if (!file) return null;
  return h.spawnOwned('perf', ['record', '-g', '-q', '-o', file, '-p', pids.join(',')]);
}

async function stopPerf(perf) {
  if (!perf) return;
  perf.kill('SIGINT');
  await perf.exited;
}

function busyFraction(a, b) { return (b.busy - a.busy) / (b.total - a.total); }

async function measureGateway(rtsp, n) {
  const gw = await h.startGateway({ env: h.gatewayEnv(opt['gateway-env']) });
  const pool = new ClientPool(Math.min(opt.workers, n));
  try {
    await pool.open(gw.url, rtsp.url('/av'), n);
    const playing = await pool.waitAllPlaying(30000);
    if (!playing.ok) throw new Error(`only ${playing.sessions.filter((s) => s.fragments > 0).length} of ${n} sessions play`);
    await h.sleep(opt.warmup * 1000);
    const before = await pool.sample();
    const perf = startPerf(opt.perf, [gw.pid]);
    const cpu0 = h.cpuSeconds(gw.pid);
    const threads0 = h.threadStats(gw.pid);
    const m0 = h.machineJiffies();
    const t0 = h.nowMs();
    await h.sleep(opt.window * 1000);
    const cpu1 = h.cpuSeconds(gw.pid);
    const threads1 = h.threadStats(gw.pid);
    const t1 = h.nowMs();
    const busy = busyFraction(m0, h.machineJiffies());
    await stopPerf(perf);
    const after = await pool.sample();
    const wall = (t1 - t0) / 1000;
    const peers = keepUp(before, after);
    const behind = peers.filter((p) => p.closed || p.rate < 0.95).length;
    // The gateway sends with sendmsg, which /proc/<pid>/io does not count: use what the peers received.
    const received = peers.reduce((a, p) => a + p.bytes, 0) / ((after.at - before.at) / 1000);
    const perThread = [...threads1].filter(([tid]) => threads0.has(tid)).map(([tid, t]) => ({
      tid, cpu: (t.cpu - threads0.get(tid).cpu) / wall, switches: (t.switches - threads0.get(tid).switches) / wall,
    })).sort((a, b) => b.cpu - a.cpu);
    if (opt.threads) {
      for (const t of perThread.filter((x) => x.cpu > 0 || x.switches > 0)) {
        console.log(`  thread ${t.tid}: ${(t.cpu * 1000).toFixed(1)} ms CPU per s, ${t.switches.toFixed(0)} context switches per s`);
      }
    }
    const switches = perThread.reduce((a, t) => a + t.switches, 0);
    return { cpu: (cpu1 - cpu0) / wall, outRate: received, behind, threads: threads1.size, busy, switches };
  } finally {
    await pool.close();
    pool.end();
    await gw.stop();
  }
}

async function measureCli(rtsp, n) {
  const output = ['-c', 'copy', '-movflags', MOVFLAGS, '-frag_duration', '1', '-f', 'mp4', 'pipe:1'];
  const args = ['-nostdin', '-v', 'error', '-rtsp_transport', 'tcp', '-i', rtsp.url('/av'),
    '-map', '0:v', ...output, '-map', '0:a', ...output];
  const devnull = fs.openSync('/dev/null', 'w');
  const procs = [];
  try {
    for (let i = 0; i < n; i++) procs.push(h.spawnOwned('ffmpeg', args, { stdio: ['ignore', devnull, 'ignore'] }));
    // The CLI probes the input for up to 5 s before it writes anything.
    await h.sleep(opt['cli-warmup'] * 1000);
    const alive = () => procs.filter((p) => p.exitCode === null && p.signalCode === null);
    if (alive().length !== n) throw new Error(`${n - alive().length} ffmpeg processes ended early`);
    const cpu0 = procs.map((p) => h.cpuSeconds(p.pid));
    const switches0 = procs.map((p) => h.contextSwitches(p.pid));
    const out0 = procs.map((p) => writtenBytes(p.pid));
    const perf = startPerf(opt.perf && `${opt.perf}.cli`, procs.map((p) => p.pid));
    const m0 = h.machineJiffies();
    const t0 = h.nowMs();
    await h.sleep(opt.window * 1000);
    await stopPerf(perf);
    const cpu1 = procs.map((p) => h.cpuSeconds(p.pid));
    const switches1 = procs.map((p) => h.contextSwitches(p.pid));
    const out1 = procs.map((p) => writtenBytes(p.pid));
    const t1 = h.nowMs();
    const busy = busyFraction(m0, h.machineJiffies());
    if (alive().length !== n) throw new Error(`${n - alive().length} ffmpeg processes ended during the window`);
    const wall = (t1 - t0) / 1000;
    const sum = (a) => a.reduce((x, y) => x + y, 0);
    const silent = out1.filter((o, i) => o === out0[i]).length;
    return {
      cpu: (sum(cpu1) - sum(cpu0)) / wall, outRate: (sum(out1) - sum(out0)) / wall, silent, busy,
      switches: (sum(switches1) - sum(switches0)) / wall,
    };
  } finally {
    fs.closeSync(devnull);
    await Promise.all(procs.map((p) => h.stopOwned(p)));
  }
}

async function main() {
  const counts = opt.sessions.split(',').map(Number);
  console.log(h.machineNote());
  const rtsp = await h.startRtspServer({ size: opt.size });
  const results = [];
  let met = true;
  console.log(`source ${opt.size} H.264 25 fps + AAC; warm-up ${opt.warmup} s (CLI ${opt['cli-warmup']} s), window ${opt.window} s`);
  for (const n of counts) {
    const gw = await measureGateway(rtsp, n);
    const cli = await measureCli(rtsp, n);
    const ratio = gw.cpu / cli.cpu;
    met = met && ratio <= TARGET && gw.behind === 0 && cli.silent === 0;
    results.push({ n, gw, cli, ratio });
    console.log(`N=${n}: gateway ${(gw.cpu * 100).toFixed(1)}% of a core (${(gw.cpu / n * 1000).toFixed(2)} ms CPU per s per stream, ` +
      `${(gw.outRate / 1e6).toFixed(2)} MB/s to the peers, ${gw.threads} threads, ${(gw.switches / n).toFixed(0)} context switches per s per stream, ${gw.behind} peers behind, machine ${(gw.busy * 100).toFixed(0)}% busy); ` +
      `ffmpeg CLI ${(cli.cpu * 100).toFixed(1)}% (${(cli.cpu / n * 1000).toFixed(2)} ms per s per stream, ` +
      `${(cli.outRate / 1e6).toFixed(2)} MB/s written, ${(cli.switches / n).toFixed(0)} context switches per s per stream, ${cli.silent} silent, machine ${(cli.busy * 100).toFixed(0)}% busy); ratio ${ratio.toFixed(3)}`);
  }
  console.log(`target (gateway CPU per stream <= ${TARGET} x the CLI's, every peer keeping up): ${met ? 'met' : 'NOT met'}`);
  console.log(JSON.stringify({ bench: 'e2e_cpu', results }));
  await h.stopOwned(rtsp.child);
  process.exitCode = met ? 0 : 1;
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(2); });
