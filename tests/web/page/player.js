'use strict';
// Plays the marked fragmented-MP4 blocks of one WebSocket through one
// MediaSource and keeps a report that the driver reads with playerReport().
(function () {
  const params = new URLSearchParams(location.search);
  const wsUrl = params.get('ws');
  const playUrl = params.get('play');
  const graceMs = Number(params.get('grace') || 1500);

  const video = document.getElementById('video');
  const errors = [];
  const texts = [];
  const others = [];  // messages that are neither media blocks nor error texts
  let socketState = { opened: false, close: null };
  let phase = 'collect';  // collect -> deciding -> playing
  let jumps = 0;
  let started = false;

  function fail(where, what) {
    errors.push(`${where}: ${what}`);
  }

  function makeStream(kind) {
    return { kind, blocks: 0, bytes: 0, pending: [], head: null, codec: null, sawFragment: false, buffer: null, queue: [] };
  }
  const streams = { video: makeStream('video'), audio: makeStream('audio') };
  const MARKERS = { 1: streams.video, 2: streams.audio };

  const mediaSource = new MediaSource();
  const sourceOpen = new Promise((resolve) => mediaSource.addEventListener('sourceopen', resolve, { once: true }));
  video.src = URL.createObjectURL(mediaSource);
  video.muted = true;
  video.addEventListener('error', () => {
    const e = video.error;
    fail('video', e ? `code ${e.code} ${e.message}` : 'unknown');
  });

  function concat(parts) {
    const total = parts.reduce((n, p) => n + p.length, 0);
    const out = new Uint8Array(total);
    let o = 0;
    for (const p of parts) {
      out.set(p, o);
      o += p.length;
    }
    return out;
  }

  // Before the SourceBuffers exist: read the codec from the initialisation
  // segment and notice the first fragment.
  function inspect(stream) {
    const bytes = concat(stream.pending);
    for (const box of Mp4Boxes.boxes(bytes)) {
      if (box.type === 'moov' && box.complete && !stream.codec) {
        const track = Mp4Boxes.trackCodecs(bytes, box).find((t) => t.kind === stream.kind);
        if (!track || !track.codec) fail(stream.kind, `no readable ${stream.kind} codec in the initialisation segment`);
        else stream.codec = track.codec;
      }
      if (box.type === 'moof') stream.sawFragment = true;
    }
  }

  let graceTimer = null;

  function maybeDecide() {
    if (phase !== 'collect') return;
    if (streams.video.sawFragment || streams.audio.sawFragment) {
      decide();
    } else if (!graceTimer && (streams.video.codec || streams.audio.codec)) {
      graceTimer = setTimeout(decide, graceMs);
    }
  }

  // All SourceBuffers must exist before the first append, so the streams are
  // fixed once a fragment shows up (both initialisation segments come before
  // any fragment) or after the grace.
  async function decide() {
    if (phase !== 'collect') return;
    phase = 'deciding';
    clearTimeout(graceTimer);
    await sourceOpen;
    for (const stream of [streams.video, streams.audio]) {
      if (!stream.codec) continue;
      const mime = `${stream.kind}/mp4; codecs="${stream.codec}"`;
      if (!MediaSource.isTypeSupported(mime)) {
        fail(stream.kind, `unsupported ${mime}`);
        continue;
      }
      try {
        stream.buffer = mediaSource.addSourceBuffer(mime);
      } catch (e) {
        fail(stream.kind, `addSourceBuffer ${mime}: ${e.message}`);
        continue;
      }
      stream.buffer.addEventListener('updateend', () => {
        kick();
        pump(stream);
      });
      stream.buffer.addEventListener('error', () => fail(stream.kind, 'SourceBuffer error'));
      stream.queue = stream.pending;
    }
    for (const stream of [streams.video, streams.audio]) {
      if (stream.blocks && !stream.buffer) fail(stream.kind, `${stream.blocks} blocks without a SourceBuffer`);
      stream.pending = [];
    }
    phase = 'playing';
    for (const stream of [streams.video, streams.audio]) pump(stream);
  }

  // One append at a time; the next waits for updateend.
  function pump(stream) {
    const sb = stream.buffer;
    if (!sb || sb.updating || !stream.queue.length || mediaSource.readyState !== 'open') return;
    const chunk = stream.queue.shift();
    try {
      sb.appendBuffer(chunk);
    } catch (e) {
      fail(stream.kind, `appendBuffer: ${e.name} ${e.message}`);
    }
  }

  // A live stream's timeline need not start at 0: start where the data is.
  function kick() {
    const b = video.buffered;
    if (!b.length) return;
    if (!started) {
      started = true;
      if (video.currentTime < b.start(0)) video.currentTime = b.start(0);
      video.play().catch((e) => fail('play', e.message));
    }
  }

  // Skip a hole in the buffered data instead of waiting in front of it.
  setInterval(() => {
    const b = video.buffered;
    const t = video.currentTime;
    for (let i = 0; i < b.length; i++) {
      if (t >= b.start(i) && t < b.end(i)) return;
    }
    for (let i = 0; i < b.length; i++) {
      if (b.start(i) > t) {
        video.currentTime = b.start(i);
        jumps++;
        return;
      }
    }
  }, 500);

  function onBlock(stream, payload) {
    stream.blocks++;
    stream.bytes += payload.length;
    if (!stream.head) stream.head = Array.from(payload.subarray(0, 8), (x) => x.toString(16).padStart(2, '0')).join('');
    if (phase !== 'playing') {
      stream.pending.push(payload);
      if (phase === 'collect') {
        inspect(stream);
        maybeDecide();
      }
    } else if (stream.buffer) {
      stream.queue.push(payload);
      pump(stream);
    } else if (stream.blocks === 1) {
      fail(stream.kind, 'blocks began after the streams were fixed');
    }
  }

  function onMessage(event) {
    if (typeof event.data === 'string') {
      others.push({ text: event.data });
      return;
    }
    const bytes = new Uint8Array(event.data);
    if (bytes.length && bytes[0] >= 0xe4) {
      texts.push(new TextDecoder('utf-8').decode(bytes));
      return;
    }
    const marker = bytes.length >= 4 && bytes[0] === bytes[1] && bytes[1] === bytes[2] && bytes[2] === bytes[3] ? MARKERS[bytes[0]] : null;
    if (marker) onBlock(marker, bytes.subarray(4));
    else others.push({ size: bytes.length, head: Array.from(bytes.subarray(0, 8), (x) => x.toString(16).padStart(2, '0')).join('') });
  }

  const ws = new WebSocket(wsUrl);
  ws.binaryType = 'arraybuffer';
  ws.addEventListener('open', () => {
    socketState.opened = true;
    ws.send(`play:${playUrl}\n`);
  });
  ws.addEventListener('message', onMessage);
  ws.addEventListener('error', () => fail('websocket', 'error'));
  ws.addEventListener('close', (e) => {
    socketState.close = { code: e.code, reason: e.reason, clean: e.wasClean };
  });

  function bufferedEnd(stream) {
    const sb = stream.buffer;
    if (!sb || mediaSource.readyState === 'closed') return null;
    try {
      return sb.buffered.length ? sb.buffered.end(sb.buffered.length - 1) : null;
    } catch (e) {
      return null;
    }
  }

  function streamReport(stream) {
    return {
      blocks: stream.blocks,
      bytes: stream.bytes,
      head: stream.head,
      codec: stream.codec,
      sourceBuffer: !!stream.buffer,
      bufferedEnd: bufferedEnd(stream),
      queued: stream.queue.length,
    };
  }

  window.playerReport = function () {
    const quality = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : null;
    return {
      websocket: { opened: socketState.opened, close: socketState.close },
      errors: errors.slice(),
      texts: texts.slice(),
      others: others.slice(0, 20),
      otherCount: others.length,
      phase,
      currentTime: video.currentTime,
      readyState: video.readyState,
      paused: video.paused,
      videoWidth: video.videoWidth,
      videoHeight: video.videoHeight,
      totalVideoFrames: quality ? quality.totalVideoFrames : null,
      droppedVideoFrames: quality ? quality.droppedVideoFrames : null,
      audioBytes: streams.audio.bytes,
      video: streamReport(streams.video),
      audio: streamReport(streams.audio),
      jumps,
    };
  };
})();
