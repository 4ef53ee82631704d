'use strict';
// Time to the first blocks of a play: from sending the play line to the end of
// the video initialisation segment (its moov) and to the first video fragment
// (moof). Plays run one after another on a fresh connection each, while one
// other session keeps the shared /av mount live, as a camera would be.
//   node bench/e2e_first_blocks.js [--plays 10] [--size 640x360] [--limit 5000] [--gateway-env NAME=VALUE]
const h = require('./gateway_harness');

const opt = h.parseArgs({ plays: 10, size: '640x360', limit: 5000, 'gateway-env': '' });
const WebSocket = h.wsModule();
const TARGET_INIT_MS = 400;

// One play; resolves with the times in ms from the play line, or an error.
function play(url, source) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    const r = { firstBlock: NaN, init: NaN, moof: NaN, text: '' };
    let sentAt = 0;
    const finish = (error) => {
      clearTimeout(timer);
      ws.terminate();
      resolve(error ? { error } : r);
    };
    const timer = setTimeout(() => finish(`no video fragment within ${opt.limit} ms (${r.text})`), opt.limit);
    ws.on('open', () => {
      sentAt = h.nowMs();
      ws.send(`play:${source}\n`);
    });
    ws.on('message', (data) => {
      const at = h.nowMs() - sentAt;
      if (data.length < 12) return;
      const marker = data.readUInt32BE(0);
      if (marker !== h.VIDEO_MARKER) {
        if (marker !== h.AUDIO_MARKER) r.text = data.toString('utf8');
        return;
      }
      if (Number.isNaN(r.firstBlock)) r.firstBlock = at;
      const top = h.boxes(data, 4);
      if (Number.isNaN(r.init) && h.findBox(data, top, 'moov')) r.init = at;
      if (h.findBox(data, top, 'moof')) {
        r.moof = at;
        finish();
      }
    });
    ws.on('error', (e) => finish(String(e.message)));
    ws.on('close', () => finish(`closed before a video fragment (${r.text})`));
  });
}

function summary(name, values) {
  return `${name}: median ${h.median(values).toFixed(1)} ms, min ${Math.min(...values).toFixed(1)}, max ${Math.max(...values).toFixed(1)}`;
}

async function main() {
  console.log(h.machineNote());
  const rtsp = await h.startRtspServer({ size: opt.size });
  const gw = await h.startGateway({ env: h.gatewayEnv(opt['gateway-env']) });
  try {
    // The holder also serves as the discarded first play, which starts the source's pipeline.
    const holder = new WebSocket(gw.url, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      holder.on('open', () => holder.send(`play:${rtsp.url('/av')}\n`));
      holder.on('message', resolve);
      holder.on('error', reject);
    });
    await h.sleep(1000);
    const runs = [];
    for (let i = 0; i < opt.plays; i++) {
      const r = await play(gw.url, rtsp.url('/av'));
      if (r.error) throw new Error(`play ${i + 1}: ${r.error}`);
      runs.push(r);
      console.log(`play ${i + 1}: first video block ${r.firstBlock.toFixed(1)} ms, init segment ${r.init.toFixed(1)} ms, first fragment ${r.moof.toFixed(1)} ms`);
      await h.sleep(300);
    }
    holder.terminate();
    const init = runs.map((r) => r.init);
    const moof = runs.map((r) => r.moof);
    console.log(summary('video init segment', init));
    console.log(summary('first video fragment', moof));
    const met = h.median(init) <= TARGET_INIT_MS;
    console.log(`target (median init segment within ${TARGET_INIT_MS} ms of the play line): ${met ? 'met' : 'NOT met'}`);
    console.log(JSON.stringify({ bench: 'e2e_first_blocks', init_median: h.median(init), moof_median: h.median(moof), runs }));
    process.exitCode = met ? 0 : 1;
  } finally {
    await gw.stop();
    await h.stopOwned(rtsp.child);
  }
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(2); });
