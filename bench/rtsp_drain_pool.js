'use strict';
// Bare RTSP readers over TCP (DESCRIBE, SETUP of each track interleaved, PLAY)
// that only drain the stream and follow the video's RTP timestamps. They cost
// almost nothing, so N of them show whether the test source by itself can
// serve N clients in real time; over TCP a shared mount goes at the pace of
// its slowest client.
const net = require('net');
const h = require('./gateway_harness');

class RtspDrain {
  constructor(url) {
    this.url = url;
    this.cseq = 0;
    this.session = '';
    this.videoChannel = -1;
    this.rtpStart = NaN;
    this.media = NaN;  // seconds of video since the first packet
    this.lastTs = NaN;
    this.wraps = 0;
    this.closed = false;
    this.buf = Buffer.alloc(0);
    this.waiting = null;
  }

  request(method, uri, headers = {}) {
    const lines = [`${method} ${uri} RTSP/1.0`, `CSeq: ${++this.cseq}`];
    if (this.session) lines.push(`Session: ${this.session}`);
    for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
    this.sock.write(`${lines.join('\r\n')}\r\n\r\n`);
    return new Promise((resolve) => { this.waiting = resolve; });
  }

  // Takes RTSP replies and interleaved packets out of the byte stream.
  onData(d) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, d]) : d;
    for (;;) {
      if (this.buf.length === 0) return;
      if (this.buf[0] === 0x24) {  // '$' channel length(2) packet
        if (this.buf.length < 4) return;
        const len = this.buf.readUInt16BE(2);
        if (this.buf.length < 4 + len) return;
        if (this.buf[1] === this.videoChannel && len >= 12) this.onVideoRtp(this.buf.readUInt32BE(4 + 4));
        this.buf = this.buf.subarray(4 + len);
        continue;
      }
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = this.buf.toString('latin1', 0, end);
      const m = /content-length:\s*(\d+)/i.exec(head);
      const bodyLen = m ? Number(m[1]) : 0;
      if (this.buf.length < end + 4 + bodyLen) return;
      const body = this.buf.toString('latin1', end + 4, end + 4 + bodyLen);
      this.buf = this.buf.subarray(end + 4 + bodyLen);
      const done = this.waiting;
      this.waiting = null;
      if (done) done({ head, body });
    }
  }

  onVideoRtp(ts) {
    if (Number.isNaN(this.rtpStart)) this.rtpStart = ts;
    if (!Number.isNaN(this.lastTs) && ts < this.lastTs && this.lastTs - ts > 0x80000000) this.wraps++;
    this.lastTs = ts;
    this.media = (ts + this.wraps * 0x100000000 - this.rtpStart) / 90000;
  }

  async start() {
    const { hostname, port } = new URL(this.url);
    this.sock = net.connect(Number(port), hostname);
    this.sock.on('data', (d) => this.onData(d));
    this.sock.on('close', () => { this.closed = true; });
    this.sock.on('error', () => { this.closed = true; });
    await new Promise((resolve, reject) => { this.sock.once('connect', resolve); this.sock.once('error', reject); });
    const sdp = (await this.request('DESCRIBE', this.url, { Accept: 'application/sdp' })).body;
    // Each m= section's control attribute, in order.
    const tracks = [];
    for (const section of sdp.split(/\r?\nm=/).slice(1)) {
      const control = /a=control:(\S+)/.exec(section);
      tracks.push({ video: section.startsWith('video'), control: control ? control[1] : '' });
    }
    for (let i = 0; i < tracks.length; i++) {
      const t = tracks[i];
      const uri = /^rtsp:/.test(t.control) ? t.control : `${this.url.replace(/\/$/, '')}/${t.control}`;
      const reply = await this.request('SETUP', uri, { Transport: `RTP/AVP/TCP;unicast;interleaved=${2 * i}-${2 * i + 1}` });
      const s = /session:\s*([^;\r\n]+)/i.exec(reply.head);
      if (s) this.session = s[1].trim();
      if (t.video) this.videoChannel = 2 * i;
    }
    await this.request('PLAY', this.url, { Range: 'npt=0.000-' });
  }

  stop() { this.sock.destroy(); }
}

// count readers of url; sample() gives each one's media seconds at one instant.
async function startDrains(url, count, batch = 50) {
  const drains = [];
  for (let i = 0; i < count; i += batch) {
    const wave = [];
    for (let j = i; j < Math.min(count, i + batch); j++) {
      const d = new RtspDrain(url);
      drains.push(d);
      wave.push(d.start());
    }
    await Promise.all(wave);
  }
  return {
    sample: () => ({ at: h.nowMs(), media: drains.map((d) => (d.closed ? NaN : d.media)) }),
    stop: () => drains.forEach((d) => d.stop()),
  };
}

module.exports = { startDrains };
