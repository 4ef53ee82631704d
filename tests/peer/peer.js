'use strict';
// Scriptable WebSocket client for the tests.
//   node peer.js <ws-url> [--origin X] [--protocol Y] [--deflate] [--full] [--dump DIR]
// Reads one JSON command per line on stdin, writes one JSON event per line on
// stdout. Commands sent before the connection opens wait for it.
//   {"op":"text","data":"..."} or {"op":"text","hex":"..."}   one text message
//   {"op":"binary","hex":"..."} or {"op":"binary","size":N,"fill":B}
//       text and binary take "fin":false to leave the message open, so the
//       next text/binary command goes out as its continuation frame
//   {"op":"ping","data":"..."} / {"op":"ping","hex":"..."}
//   {"op":"close","code":1000,"reason":"..."}   no code: close frame without status
//   {"op":"terminate"}   drop the TCP connection
//   {"op":"pause"} / {"op":"resume"}   stop / start reading from the socket
//   {"op":"exit"}
// Events: upgrade (the 101 answer), open, message, ping, pong, close, error,
// unexpected-response (any other answer to the upgrade request).
// A message starting 01010101 or 02020202 is a media block ("stream" is video or
// audio); any other message carries its bytes as UTF-8 in "text". --full adds
// the whole payload in base64 as "payload"; --dump DIR appends each media
// block's bytes behind the marker to DIR/video.mp4 or DIR/audio.mp4.
const WebSocket = require('ws');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const readline = require('readline');

function parseArgs(argv) {
  const opts = { url: null, origin: undefined, protocol: undefined, deflate: false, full: false, dump: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--origin') opts.origin = argv[++i];
    else if (a === '--protocol') opts.protocol = argv[++i];
    else if (a === '--deflate') opts.deflate = true;
    else if (a === '--full') opts.full = true;
    else if (a === '--dump') opts.dump = argv[++i];
    else if (opts.url === null) opts.url = a;
    else throw new Error(`unexpected argument: ${a}`);
  }
  if (!opts.url) throw new Error('usage: peer.js <ws-url> [--origin X] [--protocol Y] [--deflate] [--full] [--dump DIR]');
  return opts;
}

// stdout is a pipe: Node writes to pipes synchronously on Linux, so every event
// is out before the next one is made.
function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

const MARKERS = { '01010101': 'video', '02020202': 'audio' };

function describeMessage(data, isBinary, opts) {
  const event = {
    ev: 'message',
    binary: isBinary,
    size: data.length,
    head: data.subarray(0, 8).toString('hex'),
    sha1: crypto.createHash('sha1').update(data).digest('hex'),
  };
  const stream = data.length >= 4 ? MARKERS[data.subarray(0, 4).toString('hex')] : undefined;
  if (stream) {
    event.stream = stream;
    if (opts.dump) fs.appendFileSync(path.join(opts.dump, `${stream}.mp4`), data.subarray(4));
  } else {
    event.text = data.toString('utf8');
  }
  if (opts.full) event.payload = data.toString('base64');
  return event;
}

function flatHeaders(res) {
  const headers = {};
  for (const [k, v] of Object.entries(res.headers)) headers[k] = Array.isArray(v) ? v.join(', ') : String(v);
  return headers;
}

function bytesOf(cmd, key, hexKey) {
  if (cmd[hexKey] !== undefined) return Buffer.from(cmd[hexKey], 'hex');
  if (cmd[key] !== undefined) return Buffer.from(String(cmd[key]), 'utf8');
  return Buffer.alloc(0);
}

function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\n`);
    process.exit(2);
  }
  if (opts.dump) fs.mkdirSync(opts.dump, { recursive: true });

  const wsOptions = { perMessageDeflate: opts.deflate };
  if (opts.origin !== undefined) wsOptions.origin = opts.origin;
  const ws = new WebSocket(opts.url, opts.protocol === undefined ? [] : [opts.protocol], wsOptions);

  let opened = false;
  const waiting = [];

  ws.on('open', () => {
    opened = true;
    emit({ ev: 'open', protocol: ws.protocol, extensions: ws.extensions });
    while (waiting.length) safeRun(waiting.shift());
  });
  ws.on('message', (data, isBinary) => emit(describeMessage(data, isBinary, opts)));
  ws.on('ping', (data) => emit({ ev: 'ping', data: data.toString('utf8'), hex: data.toString('hex') }));
  ws.on('pong', (data) => emit({ ev: 'pong', data: data.toString('utf8'), hex: data.toString('hex') }));
  ws.on('close', (code, reason) => emit({ ev: 'close', code, reason: reason.toString('utf8') }));
  ws.on('error', (err) => emit({ ev: 'error', message: err.message }));
  // The 101 answer, before ws checks it (a refused subprotocol then shows as error).
  ws.on('upgrade', (res) => emit({ ev: 'upgrade', status: res.statusCode, headers: flatHeaders(res) }));
  ws.on('unexpected-response', (req, res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => {
      emit({ ev: 'unexpected-response', status: res.statusCode, headers: flatHeaders(res), body: Buffer.concat(chunks).toString('utf8') });
      req.destroy();
    });
  });

  const reportSendError = (op) => (err) => {
    if (err) emit({ ev: 'error', message: `${op}: ${err.message}` });
  };

  function run(cmd) {
    switch (cmd.op) {
      case 'text':
        ws.send(bytesOf(cmd, 'data', 'hex'), { binary: false, fin: cmd.fin !== false }, reportSendError('text'));
        break;
      case 'binary': {
        const bytes = cmd.size !== undefined ? Buffer.alloc(Number(cmd.size), Number(cmd.fill || 0)) : bytesOf(cmd, 'data', 'hex');
        ws.send(bytes, { binary: true, fin: cmd.fin !== false }, reportSendError('binary'));
        break;
      }
      case 'ping':
        ws.ping(bytesOf(cmd, 'data', 'hex'), undefined, reportSendError('ping'));
        break;
      case 'close':
        if (cmd.code === undefined) ws.close();
        else ws.close(Number(cmd.code), bytesOf(cmd, 'reason', 'reasonHex'));
        break;
      case 'terminate':
        ws.terminate();
        break;
      case 'pause':
        ws.pause();
        break;
      case 'resume':
        ws.resume();
        break;
      default:
        emit({ ev: 'error', message: `unknown op: ${cmd.op}` });
    }
  }

  function safeRun(cmd) {
    try {
      run(cmd);
    } catch (err) {
      emit({ ev: 'error', message: `${cmd.op}: ${err.message}` });
    }
  }

  function finish() {
    ws.terminate();
    process.exit(0);
  }

  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    if (!line.trim()) return;
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch (err) {
      emit({ ev: 'error', message: `bad command: ${err.message}` });
      return;
    }
    if (cmd.op === 'exit') return finish();
    // terminate must work on a connection that never opens.
    if (!opened && cmd.op !== 'terminate') waiting.push(cmd);
    else safeRun(cmd);
  });
  lines.on('close', finish);
}

main();
