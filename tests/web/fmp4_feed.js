'use strict';
// A stand-in media source for checking the player page on its own: a WebSocket
// server that, after the first "play:" line, sends fragmented-MP4 files as
// marked blocks (01010101 video, 02020202 audio) at their real-time pace.
//   node fmp4_feed.js [--video V.mp4] [--audio A.mp4] [--text T] [--text-after MS]
//                     [--chunk N] [--shift S]
// Runs until killed. Prints {"port":N} once listening, then {"play":"<line>"}
// for each request line received. Each file goes out as one block for
// everything before its first moof, then one block per moof+mdat.
//   --text T      send T as an error text (its bare UTF-8 bytes in a binary
//                 message) MS milliseconds after the request
//   --chunk N     cut every block into blocks of at most N media bytes, since
//                 a block need not end where an MP4 box does
//   --shift S     move every fragment's decode time S seconds later, since a
//                 live source's timeline need not start at 0
const fs = require('fs');
const WebSocket = require('ws');
const Mp4Boxes = require('./page/mp4_boxes.js');

function parseArgs(argv) {
  const opts = { video: null, audio: null, text: null, 'text-after': 0, chunk: 0, shift: 0 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in opts) || i + 1 >= argv.length) throw new Error(`bad argument: ${argv[i]}`);
    opts[key] = argv[i + 1];
  }
  return opts;
}

function find(b, box, name) {
  return Mp4Boxes.boxes(b, box.body, box.start + box.size).find((c) => c.type === name);
}

// The media timescale of the file's one track (mdhd).
function timescale(b, moov) {
  const trak = find(b, moov, 'trak');
  const mdhd = trak && find(b, find(b, trak, 'mdia'), 'mdhd');
  if (!mdhd) throw new Error('no mdhd');
  return b.readUInt32BE(mdhd.body + (b[mdhd.body] === 1 ? 20 : 12));
}

function tfdtOf(b, moof) {
  const traf = find(b, moof, 'traf');
  return traf && find(b, traf, 'tfdt');
}

function decodeTime(b, moof) {
  const tfdt = tfdtOf(b, moof);
  if (!tfdt) return 0;
  return b[tfdt.body] === 1 ? Number(b.readBigUInt64BE(tfdt.body + 4)) : b.readUInt32BE(tfdt.body + 4);
}

function shiftDecodeTime(b, moof, ticks) {
  const tfdt = tfdtOf(b, moof);
  if (!tfdt) return;
  if (b[tfdt.body] === 1) b.writeBigUInt64BE(b.readBigUInt64BE(tfdt.body + 4) + BigInt(ticks), tfdt.body + 4);
  else b.writeUInt32BE(b.readUInt32BE(tfdt.body + 4) + ticks, tfdt.body + 4);
}

// [{at: seconds from the first fragment, bytes}], the init segment first.
function blocks(file, marker, shift) {
  const b = fs.readFileSync(file);
  const top = Mp4Boxes.boxes(b);
  const moov = top.find((x) => x.type === 'moov');
  const firstMoof = top.findIndex((x) => x.type === 'moof');
  if (!moov || firstMoof < 0) throw new Error(`${file}: not a fragmented MP4`);
  const scale = timescale(b, moov);
  if (shift) {
    for (const box of top) if (box.type === 'moof') shiftDecodeTime(b, box, Math.round(shift * scale));
  }
  const mark = Buffer.alloc(4, marker);
  const out = [{ at: 0, bytes: Buffer.concat([mark, b.subarray(0, top[firstMoof].start)]) }];
  const t0 = decodeTime(b, top[firstMoof]);
  for (let i = firstMoof; i < top.length; i++) {
    if (top[i].type !== 'moof') continue;
    const mdat = top[i + 1] && top[i + 1].type === 'mdat' ? top[i + 1] : null;
    const end = mdat ? mdat.start + mdat.size : top[i].start + top[i].size;
    out.push({ at: (decodeTime(b, top[i]) - t0) / scale, bytes: Buffer.concat([mark, b.subarray(top[i].start, end)]) });
  }
  return out;
}

// The marked block as one message, or cut into pieces that each carry the marker.
function sendBlock(ws, bytes, chunk) {
  if (ws.readyState !== WebSocket.OPEN) return;
  if (!chunk) return ws.send(bytes);
  const mark = bytes.subarray(0, 4);
  for (let o = 4; o < bytes.length; o += chunk) ws.send(Buffer.concat([mark, bytes.subarray(o, Math.min(o + chunk, bytes.length))]));
}

function play(ws, opts) {
  const chunk = Number(opts.chunk);
  const shift = Number(opts.shift);
  const video = opts.video ? blocks(opts.video, 1, shift) : [];
  const audio = opts.audio ? blocks(opts.audio, 2, shift) : [];
  // Both initialisation segments go first, as the outputs are opened before
  // any packet is read.
  const inits = [video.shift(), audio.shift()].filter(Boolean);
  const timeline = [...video, ...audio].sort((x, y) => x.at - y.at);
  for (const init of inits) sendBlock(ws, init.bytes, chunk);
  const timers = [];
  for (const block of timeline) {
    timers.push(setTimeout(() => sendBlock(ws, block.bytes, chunk), block.at * 1000));
  }
  if (opts.text !== null) {
    timers.push(setTimeout(() => ws.readyState === WebSocket.OPEN && ws.send(Buffer.from(opts.text, 'utf8')), Number(opts['text-after'])));
  }
  ws.on('close', () => timers.forEach(clearTimeout));
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const wss = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
  wss.on('listening', () => process.stdout.write(`${JSON.stringify({ port: wss.address().port })}\n`));
  wss.on('connection', (ws) => {
    let line = '';
    let playing = false;
    ws.on('message', (data) => {
      line += data.toString('utf8');
      let nl;
      while ((nl = line.indexOf('\n')) >= 0) {
        const request = line.slice(0, nl);
        line = line.slice(nl + 1);
        process.stdout.write(`${JSON.stringify({ play: request })}\n`);
        if (!playing && request.startsWith('play:')) {
          playing = true;
          play(ws, opts);
        }
      }
    });
  });
}

main();
