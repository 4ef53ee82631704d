'use strict';
// Just enough ISO-BMFF reading for the player page: top-level box walk and the
// codec strings of an initialisation segment. Loads in the page and in Node.
(function (root) {
  function u32(b, o) {
    return ((b[o] << 24) >>> 0) + (b[o + 1] << 16) + (b[o + 2] << 8) + b[o + 3];
  }

  function type(b, o) {
    return String.fromCharCode(b[o], b[o + 1], b[o + 2], b[o + 3]);
  }

  // Boxes lying whole or in part in bytes [start, end): {type, start, size,
  // body, complete}. Stops at a header that is not all there.
  function boxes(b, start = 0, end = b.length) {
    const out = [];
    let o = start;
    while (o + 8 <= end) {
      let size = u32(b, o);
      let header = 8;
      if (size === 1) {
        if (o + 16 > end) break;
        const high = u32(b, o + 8);
        size = high * 4294967296 + u32(b, o + 12);
        header = 16;
      } else if (size === 0) {
        size = end - o;
      }
      if (size < header) break;  // malformed; nothing after it can be trusted
      out.push({ type: type(b, o + 4), start: o, size, body: o + header, complete: o + size <= end });
      o += size;
    }
    return out;
  }

  function child(b, box, name, skip = 0) {
    const end = Math.min(box.start + box.size, b.length);
    return boxes(b, box.body + skip, end).find((c) => c.type === name && c.complete);
  }

  function hex2(n) {
    return n.toString(16).padStart(2, '0').toUpperCase();
  }

  // MPEG-4 descriptor: tag, then a length of up to four 7-bit groups.
  function descriptor(b, o, end) {
    if (o >= end) return null;
    const tag = b[o++];
    let len = 0;
    for (let i = 0; i < 4 && o < end; i++) {
      const c = b[o++];
      len = (len << 7) | (c & 0x7f);
      if (!(c & 0x80)) break;
    }
    return { tag, body: o, end: Math.min(o + len, end) };
  }

  function aacCodec(b, esds) {
    const end = esds.start + esds.size;
    const es = descriptor(b, esds.body + 4, end);  // esds is a full box
    if (!es || es.tag !== 0x03) return null;
    let o = es.body + 2;
    const flags = b[o++];
    if (flags & 0x80) o += 2;
    if (flags & 0x40) o += 1 + b[o];
    if (flags & 0x20) o += 2;
    const dc = descriptor(b, o, es.end);
    if (!dc || dc.tag !== 0x04) return null;
    const oti = b[dc.body];
    if (oti !== 0x40) return `mp4a.${hex2(oti)}`;
    const dsi = descriptor(b, dc.body + 13, dc.end);
    if (!dsi || dsi.tag !== 0x05 || dsi.body >= dsi.end) return null;
    let aot = b[dsi.body] >> 3;
    if (aot === 31 && dsi.body + 1 < dsi.end) aot = 32 + (((b[dsi.body] & 7) << 3) | (b[dsi.body + 1] >> 5));
    return `mp4a.40.${aot}`;
  }

  const VISUAL_ENTRY = 78;  // VisualSampleEntry fields before its child boxes
  const AUDIO_ENTRY = 28;   // AudioSampleEntry (version 0) fields before its child boxes

  // Codec of each track of a complete moov: [{kind: 'video'|'audio'|'other',
  // entry, codec}] with codec null when it cannot be read.
  function trackCodecs(b, moov) {
    const out = [];
    for (const trak of boxes(b, moov.body, moov.start + moov.size)) {
      if (trak.type !== 'trak') continue;
      const stsd = ['mdia', 'minf', 'stbl', 'stsd'].reduce((box, name) => box && child(b, box, name), trak);
      if (!stsd) continue;
      const entry = boxes(b, stsd.body + 8, stsd.start + stsd.size)[0];  // version, flags, entry_count
      if (!entry || !entry.complete) continue;
      if (entry.type === 'avc1' || entry.type === 'avc3') {
        const avcC = child(b, entry, 'avcC', VISUAL_ENTRY);
        const codec = avcC && avcC.body + 4 <= avcC.start + avcC.size
          ? `${entry.type}.${hex2(b[avcC.body + 1])}${hex2(b[avcC.body + 2])}${hex2(b[avcC.body + 3])}`
          : null;
        out.push({ kind: 'video', entry: entry.type, codec });
      } else if (entry.type === 'mp4a') {
        const esds = child(b, entry, 'esds', AUDIO_ENTRY);
        out.push({ kind: 'audio', entry: entry.type, codec: esds ? aacCodec(b, esds) : null });
      } else {
        out.push({ kind: 'other', entry: entry.type, codec: null });
      }
    }
    return out;
  }

  root.Mp4Boxes = { boxes, trackCodecs };
  if (typeof module !== 'undefined') module.exports = root.Mp4Boxes;
})(typeof globalThis !== 'undefined' ? globalThis : this);
