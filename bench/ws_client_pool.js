'use strict';
// Many playing WebSocket peers spread over a few worker processes, so that the
// clients' own parsing does not become the bottleneck being measured.
// Each peer records the bytes it received and the decode time of the newest
// video fragment, from which the benches tell whether it keeps up.
//
// As a module: new ClientPool(workers); await pool.open(url, play, count);
// await pool.sample(); await pool.close(); pool.end().
// As a program it is one worker, driven over the fork IPC channel.
const { fork } = require('child_process');
const h = require('./gateway_harness');

function runWorker() {
  const WebSocket = h.wsModule();
  const sessions = [];

  function openOne(url, play) {
    return new Promise((resolve) => {
      const s = {
        bytes: 0, fragments: 0, timescale: NaN, decodeTime: NaN, firstMoofAt: NaN,
        texts: 0, firstText: '', closed: false, failed: false, ws: null,
      };
      sessions.push(s);
      const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 0 });
      s.ws = ws;
      ws.on('open', () => { ws.send(`play:${play}\n`); resolve(); });
      ws.on('message', (data) => {
        s.bytes += data.length;
        if (data.length < 12) return;
        const marker = data.readUInt32BE(0);
        if (marker === h.VIDEO_MARKER) {
          const top = h.boxes(data, 4);
          if (top.length && top[0].type === 'moof') {
            s.decodeTime = h.decodeTimeOf(data, top[0]);
            if (s.fragments++ === 0) s.firstMoofAt = h.nowMs();
          } else {
            const moov = h.findBox(data, top, 'moov');
            if (moov) s.timescale = h.timescaleOf(data, moov);
          }
        } else if (marker !== h.AUDIO_MARKER) {
          if (s.texts++ === 0) s.firstText = data.toString('utf8');
        }
      });
      ws.on('error', () => { s.failed = true; resolve(); });
      ws.on('close', () => { s.closed = true; resolve(); });
    });
  }

  const handlers = {
    async open({ url, play, count, batch }) {
      for (let i = 0; i < count; i += batch) {
        const wave = [];
        for (let j = i; j < Math.min(count, i + batch); j++) wave.push(openOne(url, play));
        await Promise.all(wave);
      }
      return {};
    },
    sample() {
      return {
        at: h.nowMs(),
        sessions: sessions.map((s) => ({
          bytes: s.bytes, fragments: s.fragments, media: s.decodeTime / s.timescale,
          firstMoofAt: s.firstMoofAt, texts: s.texts, firstText: s.firstText,
          closed: s.closed, failed: s.failed,
        })),
      };
    },
    async close() {
      const gone = sessions.map((s) => (s.closed ? null : new Promise((r) => s.ws.once('close', r))));
      for (const s of sessions) s.ws.terminate();
      await Promise.all(gone);
      sessions.length = 0;
      return {};
    },
  };

  process.on('message', async (msg) => {
    const reply = await handlers[msg.type](msg);
    process.send({ id: msg.id, ...reply });
  });
  process.on('disconnect', () => process.exit(0));
}

class ClientPool {
  constructor(workers) {
    this.workers = [];
    this.nextId = 0;
    this.pending = new Map();
    for (let i = 0; i < workers; i++) {
      const w = fork(__filename, [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
      w.on('message', (msg) => {
        const done = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (done) done(msg);
      });
      this.workers.push(w);
    }
  }

  ask(worker, msg) {
    return new Promise((resolve) => {
      const id = this.nextId++;
      this.pending.set(id, resolve);
      worker.send({ id, ...msg });
    });
  }

  // count peers, shared out evenly; each worker opens them in waves of batch.
  async open(url, play, count, batch = 25) {
    const per = this.workers.map((_, i) => Math.floor(count / this.workers.length) + (i < count % this.workers.length ? 1 : 0));
    await Promise.all(this.workers.map((w, i) => (per[i] ? this.ask(w, { type: 'open', url, play, count: per[i], batch }) : null)));
  }

  // One list of every peer's state; `at` is the sampling time (monotonic ms).
  async sample() {
    const parts = await Promise.all(this.workers.map((w) => this.ask(w, { type: 'sample' })));
    return { at: Math.max(...parts.map((p) => p.at)), sessions: parts.flatMap((p) => p.sessions) };
  }

  async close() {
    await Promise.all(this.workers.map((w) => this.ask(w, { type: 'close' })));
  }

  // Resolves once every peer plays (has a video fragment) or has failed (an
  // error text, or its connection ended); settled is false on time-out.
  async waitSettled(limitMs) {
    const end = h.nowMs() + limitMs;
    for (;;) {
      const { sessions } = await this.sample();
      const settled = sessions.every((s) => s.fragments > 0 || s.texts > 0 || s.closed || s.failed);
      if (settled || h.nowMs() > end) return { settled, sessions };
      await h.sleep(200);
    }
  }

  async waitAllPlaying(limitMs) {
    const { sessions } = await this.waitSettled(limitMs);
    return { ok: sessions.every((s) => s.fragments > 0), sessions };
  }

  end() {
    for (const w of this.workers) w.disconnect();
  }
}

// How each peer did between two samples: media seconds received per wall
// second, and how far behind real time it fell over the window.
function keepUp(before, after) {
  const wall = (after.at - before.at) / 1000;
  return after.sessions.map((s, i) => {
    const b = before.sessions[i];
    const media = s.media - b.media;
    return {
      rate: media / wall,
      lagGrowth: wall - media,
      bytes: s.bytes - b.bytes,
      closed: s.closed,
    };
  });
}

if (require.main === module) runWorker();

module.exports = { ClientPool, keepUp };
