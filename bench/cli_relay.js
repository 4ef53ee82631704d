'use strict';
// What a user would deploy instead of the gateway: one ffmpeg CLI process per
// stream doing the same remux (video to its standard output, audio to a third
// pipe), behind a small Node `ws` server that sends every chunk it reads from
// either pipe as one binary message behind the stream's 4-byte marker.
// A peer sends `play:<rtsp address>\n`, as to the gateway.
//   node bench/cli_relay.js
// Prints `LISTEN <port>` once it accepts, then `FFMPEG <pid>` for each process
// it starts, so the bench can read their CPU. Ends when its standard input
// closes; its ffmpeg processes die with it.
const h = require('./gateway_harness');

const MOVFLAGS = 'default_base_moof+frag_keyframe+empty_moov+isml+faststart';
const VIDEO = Buffer.from([1, 1, 1, 1]);
const AUDIO = Buffer.from([2, 2, 2, 2]);

function ffmpegArgs(url) {
  const output = ['-c', 'copy', '-movflags', MOVFLAGS, '-frag_duration', '1', '-f', 'mp4'];
  return ['-nostdin', '-v', 'error', '-rtsp_transport', 'tcp', '-i', url,
    '-map', '0:v', ...output, 'pipe:1', '-map', '0:a', ...output, 'pipe:3'];
}

function play(ws, url) {
  const child = h.spawnOwned('ffmpeg', ffmpegArgs(url), { stdio: ['ignore', 'pipe', 'ignore', 'pipe'] });
  process.stdout.write(`FFMPEG ${child.pid}\n`);
  const relay = (marker) => (chunk) => {
    if (ws.readyState === ws.OPEN) ws.send(Buffer.concat([marker, chunk]), { binary: true });
  };
  child.stdout.on('data', relay(VIDEO));
  child.stdio[3].on('data', relay(AUDIO));
  ws.on('close', () => h.stopOwned(child, 2000));
}

function main() {
  const { WebSocketServer } = h.wsModule();
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
  server.on('listening', () => process.stdout.write(`LISTEN ${server.address().port}\n`));
  server.on('connection', (ws) => {
    let line = '';
    let playing = false;
    ws.on('message', (data) => {
      if (playing) return;
      line += data.toString();
      const end = line.indexOf('\n');
      if (end < 0) return;
      const cmd = line.slice(0, end);
      if (!cmd.startsWith('play:')) return;
      playing = true;
      play(ws, cmd.slice(5));
    });
    ws.on('error', () => {});
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

main();
