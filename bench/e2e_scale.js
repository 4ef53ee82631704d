'use strict';
// Scale: N sessions on one shared 1280x720 /av mount, for each N a fresh
// gateway. Reports the gateway's CPU, its resident memory per playing session
// ((RSS with N sessions - idle RSS) / N), and whether every session keeps up:
// each peer's video decode time must advance with the wall clock over the
// window, no session may be dropped as too slow (logs/), and the gateway's
// memory must not keep growing through the window (a queue growing without
// bound shows there first).
//   node bench/e2e_scale.js [--sessions 50,200,500] [--size 1280x720]
//        [--warmup 5] [--window 20] [--workers 4] [--per-source 0] [--gateway-env NAME=VALUE]
// --per-source K spreads the sessions over ceil(N/K) test sources (separate
// processes, each one shared mount) instead of one, for when one source
// process cannot serve N clients by itself.
// Before each N, N bare RTSP readers (no gateway) check that the source can
// serve N clients in real time by itself (--calibrate 0 skips this). During
// the gateway's run a plain ffmpeg reader of the same mount runs alongside; as
// a shared mount goes at the pace of its slowest TCP client, it falls behind
// together with the gateway's sessions when the gateway reads too slowly.
const h = require('./gateway_harness');
const { ClientPool, keepUp } = require('./ws_client_pool');
const { startDrains } = require('./rtsp_drain_pool');

const opt = h.parseArgs({ sessions: '50,200,500', size: '1280x720', warmup: 5, window: 20, workers: 4, 'gateway-env': '', calibrate: 1, 'per-source': 0 });
const TARGET_RSS_PER_SESSION = 3 * 1024 * 1024;
const MB = 1024 * 1024;

// Session i of n goes to source i % sources.length; counts per source.
function shares(n, count) {
  return Array.from({ length: count }, (_, i) => Math.floor(n / count) + (i < n % count ? 1 : 0));
}

// Slowest bare reader's media seconds per wall second over the window.
async function sourcePace(sources, n) {
  const share = shares(n, sources.length);
  const drains = await Promise.all(sources.map((src, i) => startDrains(src.url('/av'), share[i])));
  try {
    await h.sleep(opt.warmup * 1000);
    const a = drains.map((d) => d.sample());
    await h.sleep(opt.window * 1000);
    const b = drains.map((d) => d.sample());
    return Math.min(...b.flatMap((bs, k) => bs.media.map((m, i) => (m - a[k].media[i]) / ((bs.at - a[k].at) / 1000))));
  } finally {
    drains.forEach((d) => d.stop());
  }
}

async function measure(sources, n) {
  const gw = await h.startGateway({ env: h.gatewayEnv(opt['gateway-env']) });
  const reference = h.startReferenceReader(sources[0].url('/av'));
  const pool = new ClientPool(Math.min(opt.workers, n));
  try {
    await h.sleep(1000);
    const idleRss = h.rssBytes(gw.pid);
    const openedAt = h.nowMs();
    const share = shares(n, sources.length);
    for (let i = 0; i < sources.length; i++) await pool.open(gw.url, sources[i].url('/av'), share[i]);
    // Opens that fail (an error text from the gateway) are counted, not measured.
    const settled = await pool.waitSettled(60000);
    const playing = settled.sessions.map((s, i) => (s.fragments > 0 ? i : -1)).filter((i) => i >= 0);
    const startedIn = (Math.max(...playing.map((i) => settled.sessions[i].firstMoofAt)) - openedAt) / 1000;
    const failed = settled.sessions.filter((s) => s.fragments === 0);
    let failures = '';
    if (failed.length) {
      const texts = [...new Set(failed.map((s) => s.firstText || (s.closed ? 'closed' : 'nothing yet')))];
      const said = [...new Set(gw.output().split('\n').filter((l) => /^\[(mp4|rtsp|h264|aac)/.test(l) && !/Missing reference|decode_slice_header/.test(l))
        .map((l) => l.replace(/ @ 0x[0-9a-f]+/, '')))];
      failures = `${texts.join(', ')}; media library: ${said.slice(0, 5).join(' | ') || 'nothing'}`;
    }
    if (playing.length === 0) throw new Error(`no session plays: ${failures}`);
    await h.sleep(opt.warmup * 1000);

    const procs = { gateway: gw.pid };
    sources.forEach((src, i) => { procs[`source${i}`] = src.pid; });
    pool.workers.forEach((w, i) => { procs[`peers${i}`] = w.pid; });
    const cpu0 = Object.fromEntries(Object.entries(procs).map(([k, pid]) => [k, h.cpuSeconds(pid)]));
    const machine0 = h.machineJiffies();
    const before = await pool.sample();
    const ref0 = reference.progress();
    const rss = [h.rssBytes(gw.pid)];
    const t0 = h.nowMs();
    for (let s = 0; s < opt.window; s++) {
      await h.sleep(1000);
      rss.push(h.rssBytes(gw.pid));
    }
    const wall = (h.nowMs() - t0) / 1000;
    const cpu = Object.fromEntries(Object.entries(procs).map(([k, pid]) => [k, (h.cpuSeconds(pid) - cpu0[k]) / wall]));
    const machine1 = h.machineJiffies();
    const after = await pool.sample();
    const ref1 = reference.progress();
    const sourceRate = (ref1.media - ref0.media) / ((ref1.at - ref0.at) / 1000);

    const peers = keepUp(before, after).filter((_, i) => playing.includes(i));
    const rates = peers.map((p) => p.rate);
    const behind = peers.filter((p) => p.closed || !(p.rate >= 0.95)).length;
    const slowLines = (gw.logText().match(/too slow/g) || []).length;
    const rssEnd = rss[rss.length - 1];
    // Growth over the window, from the mean of its first and last few samples.
    const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
    const rssGrowth = mean(rss.slice(-3)) - mean(rss.slice(0, 3));
    const delivered = peers.reduce((a, p) => a + p.bytes, 0) / ((after.at - before.at) / 1000);
    const sum = (prefix) => Object.entries(cpu).filter(([k]) => k.startsWith(prefix)).reduce((a, [, v]) => a + v, 0);
    return {
      n,
      startedIn,
      gatewayCpu: cpu.gateway,
      sources: sources.length,
      sourceCpu: sum('source'),
      peersCpu: sum('peers'),
      machineBusy: (machine1.busy - machine0.busy) / (machine1.total - machine0.total),
      idleRss,
      rssEnd,
      rssPerSession: (rssEnd - idleRss) / playing.length,
      playing: playing.length,
      failures,
      rssGrowth,
      threads: h.threadCount(gw.pid),
      delivered,
      minRate: Math.min(...rates),
      p1Rate: h.percentile(rates, 1),
      maxLagGrowth: Math.max(...peers.map((p) => p.lagGrowth)),
      behind,
      slowLines,
      sourceRate,
    };
  } finally {
    await pool.close();
    pool.end();
    await reference.stop();
    await gw.stop();
  }
}

async function main() {
  console.log(h.machineNote());
  console.log(`source ${opt.size} H.264 25 fps + AAC; warm-up ${opt.warmup} s, window ${opt.window} s; ${opt.workers} peer processes`);
  const results = [];
  let met = true;
  for (const n of opt.sessions.split(',').map(Number)) {
    const count = opt['per-source'] > 0 ? Math.ceil(n / opt['per-source']) : 1;
    const sources = [];
    for (let i = 0; i < count; i++) sources.push(await h.startRtspServer({ size: opt.size }));
    const bare = opt.calibrate ? await sourcePace(sources, n) : NaN;
    if (opt.calibrate) {
      console.log(`N=${n}: ${n} bare RTSP readers alone on ${count} source${count > 1 ? 's' : ''}: slowest at ${bare.toFixed(3)} media s per s` +
        `${bare >= 0.95 ? '' : ' -- the source itself cannot serve them, so this N tells nothing of the gateway'}`);
    }
    const r = await measure(sources, n);
    r.bareSourcePace = bare;
    await Promise.all(sources.map((src) => h.stopOwned(src.child)));
    results.push(r);
    const keeps = r.behind === 0 && r.slowLines === 0 && r.playing === n;
    const rssOk = r.rssPerSession < TARGET_RSS_PER_SESSION;
    met = met && keeps && rssOk;
    if (r.playing !== n) console.log(`N=${n}: ${n - r.playing} sessions did not start: ${r.failures}`);
    console.log(`N=${n}: ${r.playing} playing after ${r.startedIn.toFixed(1)} s; gateway ${(r.gatewayCpu * 100).toFixed(0)}% of a core ` +
      `(${(r.gatewayCpu / n * 1000).toFixed(2)} ms per s per session), ${r.threads} threads, ${(r.delivered / MB).toFixed(1)} MiB/s delivered; ` +
      `${r.sources > 1 ? `${r.sources} sources` : 'source'} ${(r.sourceCpu * 100).toFixed(0)}%, peers ${(r.peersCpu * 100).toFixed(0)}%, machine ${(r.machineBusy * 100).toFixed(0)}% busy`);
    console.log(`  RSS idle ${(r.idleRss / MB).toFixed(1)} MiB, with sessions ${(r.rssEnd / MB).toFixed(1)} MiB: ` +
      `${(r.rssPerSession / MB).toFixed(2)} MiB per playing session; growth over the window ${(r.rssGrowth / MB).toFixed(1)} MiB`);
    console.log(`  media per wall second: min ${r.minRate.toFixed(3)}, 1st percentile ${r.p1Rate.toFixed(3)}; ` +
      `worst lag growth ${r.maxLagGrowth.toFixed(2)} s; plain ffmpeg reader alongside ${r.sourceRate.toFixed(3)}; ${r.behind} sessions behind or closed; ${r.slowLines} "too slow" log lines` +
      ` -> ${keeps ? 'keeps up' : 'DOES NOT keep up'}`);
    if (!(r.sourceRate >= 0.95)) console.log('  the plain ffmpeg reader fell behind with the sessions: the source was held back by its slowest client');
  }
  console.log(`target (every session keeps up, RSS per session < 3 MiB): ${met ? 'met' : 'NOT met'}`);
  console.log(JSON.stringify({ bench: 'e2e_scale', results }));
  process.exitCode = met ? 0 : 1;
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(2); });
