'use strict';
// Starts the test source and the gateway, then runs e2e_latency_bench (a
// libavformat reader and a WebSocket peer of the same /av mount in one process)
// once for each count of other playing sessions in the background.
//   node bench/e2e_latency.js [--background 0,50] [--seconds 20] [--warmup 3] [--size 640x360]
//        [--gateway-env NAME=VALUE]
const path = require('path');
const { spawn } = require('child_process');
const h = require('./gateway_harness');
const { ClientPool } = require('./ws_client_pool');

const opt = h.parseArgs({ background: '0,50', seconds: 20, warmup: 3, size: '640x360', workers: 2, 'gateway-env': '' });

function runBench(gw, rtsp) {
  const bin = path.join(h.buildDir, 'bench/e2e_latency_bench');
  return new Promise((resolve) => {
    const child = spawn(bin, [String(gw.port), rtsp.url('/av'), String(opt.seconds), String(opt.warmup)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', (e) => resolve({ code: 2, out: String(e) }));
    child.on('exit', (code) => resolve({ code, out }));
  });
}

async function main() {
  console.log(h.machineNote());
  const rtsp = await h.startRtspServer({ size: opt.size });
  let worst = 0;
  for (const n of opt.background.split(',').map(Number)) {
    const gw = await h.startGateway({ env: h.gatewayEnv(opt['gateway-env']) });
    const pool = n > 0 ? new ClientPool(Math.min(opt.workers, n)) : null;
    try {
      if (pool) {
        await pool.open(gw.url, rtsp.url('/av'), n);
        const playing = await pool.waitAllPlaying(30000);
        if (!playing.ok) throw new Error(`background sessions did not all start playing`);
      }
      const cpu0 = h.cpuSeconds(gw.pid);
      const t0 = h.nowMs();
      const { code, out } = await runBench(gw, rtsp);
      if (code !== 0 && code !== 1) {
        await Promise.race([gw.child.exited, h.sleep(500)]);
        const tail = gw.output().split('\n').slice(-15).join('\n');
        throw new Error(`bench failed (${code}); gateway ${gw.exitNote()}; its last output:\n${tail}\n${out}`);
      }
      const cpu = (h.cpuSeconds(gw.pid) - cpu0) / ((h.nowMs() - t0) / 1000);
      console.log(`--- ${n} other sessions playing (gateway at ${(cpu * 100).toFixed(1)}% of a core) ---`);
      process.stdout.write(out);
      worst = Math.max(worst, code === null ? 2 : code);
    } finally {
      if (pool) {
        await pool.close();
        pool.end();
      }
      await gw.stop();
    }
  }
  await h.stopOwned(rtsp.child);
  process.exitCode = worst;
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(2); });
