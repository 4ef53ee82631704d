'use strict';
// CPU per playing stream, three ways over the same shared /av mount, each
// measured in this one run:
// - the gateway with N sessions (loopback WebSocket peers);
// - N ffmpeg CLI processes doing the same two fragmented-MP4 remuxes (one
//   process, two outputs, output to /dev/null);
// - what a user would deploy instead: N such ffmpeg processes behind a Node
//   `ws` relay (bench/cli_relay.js) that sends every chunk of their two pipes
//   as a marked binary message to the same kind of peers as the gateway's.
// CPU is utime+stime from /proc/<pid>/stat over a steady window after warm-up;
// peers are never counted.
//   node bench/e2e_cpu.js [--sessions 10,50] [--warmup 5] [--window 20]
//        [--cli-warmup 10] [--workers 2] [--size 640x360] [--perf FILE]
//        [--gateway-env NAME=VALUE] [--gateway-bin PATH[,PATH]] [--relay 1]
// --perf records the gateway's window with `perf record -g` into FILE
// (and FILE.cli for the ffmpeg processes), for `perf report -i FILE`;
// --threads 1 lists the gateway's busiest threads over the window;
// --gateway-bin measures other builds of the gateway (each in turn, against
// the same CLI and relay figures), e.g. an older build kept for comparison.
const fs = require('fs');
const h = require('./gateway_harness');
const { ClientPool, keepUp } = require('./ws_client_pool');

const path = require('path');

const opt = h.parseArgs({
  sessions: '10,50', warmup: 5, window: 20, 'cli-warmup': 10, workers: 2, size: '640x360', perf: '',
  'gateway-env': '', 'gateway-bin': '', threads: 0, relay: 1,
});
const MOVFLAGS = 'default_base_moof+frag_keyframe+empty_moov+isml+faststart';
const TARGET = 0.8;
const RELAY_TARGET = 0.5;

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

async function measureGateway(rtsp, n, bin) {
  const gw = await h.startGateway({ env: h.gatewayEnv(opt['gateway-env']), bin });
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

// The relay, started fresh for each N; resolves with its port and a live list
// of the ffmpeg processes it has started.
async function startRelay() {
  const child = h.spawnOwned('node', [path.join(__dirname, 'cli_relay.js')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ffmpegs = [];
  let rest = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('relay did not start')), 10000);
    child.stdout.on('data', (d) => {
      const lines = (rest + d.toString()).split('\n');
      rest = lines.pop();
      for (const l of lines) {
        const [word, value] = l.split(' ');
        if (word === 'LISTEN') { clearTimeout(timer); resolve(Number(value)); }
        if (word === 'FFMPEG') ffmpegs.push(Number(value));
      }
    });
    child.on('exit', (code) => reject(new Error(`relay exited with ${code}`)));
  });
  return { child, pid: child.pid, ffmpegs, url: `ws://127.0.0.1:${port}/` };
}

// CPU and context switches of a set of processes; one that has gone counts 0
// on both sides, so compare only sets that stayed alive.
function sumStats(pids) {
  let cpu = 0;
  let switches = 0;
  for (const pid of pids) {
    try {
      cpu += h.cpuSeconds(pid);
      switches += h.contextSwitches(pid);
    } catch (_) { /* gone */ }
  }
  return { cpu, switches };
}

async function measureRelay(rtsp, n) {
  const relay = await startRelay();
  const pool = new ClientPool(Math.min(opt.workers, n));
  try {
    await pool.open(relay.url, rtsp.url('/av'), n);
    // The relay's chunks need not start at a box, so count bytes, not fragments.
    const end = h.nowMs() + 30000;
    for (;;) {
      const { sessions } = await pool.sample();
      if (sessions.every((s) => s.bytes > 0) && relay.ffmpegs.length === n) break;
      if (h.nowMs() > end) throw new Error(`only ${sessions.filter((s) => s.bytes > 0).length} of ${n} relayed peers receive`);
      await h.sleep(200);
    }
    await h.sleep(opt['cli-warmup'] * 1000);
    const pids = [relay.pid, ...relay.ffmpegs];
    const before = await pool.sample();
    const s0 = sumStats(pids);
    const r0 = sumStats([relay.pid]);
    const m0 = h.machineJiffies();
    const t0 = h.nowMs();
    await h.sleep(opt.window * 1000);
    const s1 = sumStats(pids);
    const r1 = sumStats([relay.pid]);
    const t1 = h.nowMs();
    const busy = busyFraction(m0, h.machineJiffies());
    const after = await pool.sample();
    const wall = (t1 - t0) / 1000;
    const peers = keepUp(before, after);
    const closed = peers.filter((p) => p.closed).length;
    const silent = peers.filter((p) => p.bytes === 0).length;
    const received = peers.reduce((a, p) => a + p.bytes, 0) / ((after.at - before.at) / 1000);
    if (relay.child.exitCode !== null || pids.some((pid) => !fs.existsSync(`/proc/${pid}`))) {
      throw new Error('the relay or one of its ffmpeg processes ended during the window');
    }
    return { cpu: (s1.cpu - s0.cpu) / wall, relayCpu: (r1.cpu - r0.cpu) / wall, switches: (s1.switches - s0.switches) / wall, outRate: received, closed, silent, busy };
  } finally {
    await pool.close();
    pool.end();
    await h.stopOwned(relay.child);
  }
}

function perStream(x, n) { return `${(x.cpu / n * 1000).toFixed(2)} ms CPU per s per stream, ${(x.switches / n).toFixed(0)} context switches per s per stream`; }

async function main() {
  const counts = opt.sessions.split(',').map(Number);
  const bins = opt['gateway-bin'] ? opt['gateway-bin'].split(',') : [''];
  const label = (bin) => (bin || path.join(path.relative(h.root, h.buildDir), 'orvatel'));
  console.log(h.machineNote());
  const rtsp = await h.startRtspServer({ size: opt.size });
  const results = [];
  let met = true;
  console.log(`source ${opt.size} H.264 25 fps + AAC; warm-up ${opt.warmup} s (CLI and relay ${opt['cli-warmup']} s), window ${opt.window} s`);
  for (const n of counts) {
    const gws = [];
    for (const bin of bins) gws.push(await measureGateway(rtsp, n, bin));
    const cli = await measureCli(rtsp, n);
    const relay = opt.relay ? await measureRelay(rtsp, n) : null;
    console.log(`N=${n} (${h.machineNote()})`);
    console.log(`  ffmpeg CLI: ${(cli.cpu * 100).toFixed(1)}% of a core (${perStream(cli, n)}, ` +
      `${(cli.outRate / 1e6).toFixed(2)} MB/s written, ${cli.silent} silent, machine ${(cli.busy * 100).toFixed(0)}% busy)`);
    if (relay) {
      console.log(`  CLI + relay: ${(relay.cpu * 100).toFixed(1)}% (${perStream(relay, n)}, ` +
        `${(relay.relayCpu / n * 1000).toFixed(2)} ms of it the relay's, ${(relay.outRate / 1e6).toFixed(2)} MB/s to the peers, ${relay.silent} peers silent, ${relay.closed} closed, machine ${(relay.busy * 100).toFixed(0)}% busy)`);
    }
    gws.forEach((gw, i) => {
      const ratio = gw.cpu / cli.cpu;
      const relayRatio = relay ? gw.cpu / relay.cpu : NaN;
      met = met && ratio <= TARGET && gw.behind === 0 && cli.silent === 0 && (!relay || (relayRatio <= RELAY_TARGET && relay.silent === 0));
      results.push({ n, gateway: label(bins[i]), gw, cli, relay, ratio, relayRatio });
      console.log(`  gateway ${label(bins[i])}: ${(gw.cpu * 100).toFixed(1)}% (${perStream(gw, n)}, ` +
        `${(gw.outRate / 1e6).toFixed(2)} MB/s to the peers, ${gw.threads} threads, ${gw.behind} peers behind, machine ${(gw.busy * 100).toFixed(0)}% busy)`);
      console.log(`    ratio gateway / CLI ${ratio.toFixed(3)}` + (relay ? `, gateway / (CLI + relay) ${relayRatio.toFixed(3)}` : ''));
    });
  }
  console.log(`target (gateway CPU per stream <= ${TARGET} x the CLI's` + (opt.relay ? ` and <= ${RELAY_TARGET} x the CLI + relay's` : '') +
    `, every peer keeping up): ${met ? 'met' : 'NOT met'}`);
  console.log(JSON.stringify({ bench: 'e2e_cpu', results }));
  await h.stopOwned(rtsp.child);
  process.exitCode = met ? 0 : 1;
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(2); });
