'use strict';
// Checks one payload from the position topic. A report looks like
//   {"body":{"id":3,"resHeight":500,"resWidth":500,"resX":120,"resY":340,"resZ":0},"head":{"message_type":1}}
// and a gateway that reports frame times adds, after resZ,
//   "captured_ms":1767225600123,"age_ms":42,"stale":false
// (Unix ms of the tag's last frame, 0 when never seen; its age when the
// report was made, -1 when never seen; never seen or older than the
// gateway's limit).
// Anything else published there (bad JSON, other message types, wrong member
// types) is refused with a reason, so the service can say why it dropped it.

const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;
const FIELDS = ['id', 'resWidth', 'resHeight', 'resX', 'resY', 'resZ'];

function isInt32(v) {
  return Number.isInteger(v) && v >= INT32_MIN && v <= INT32_MAX;
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// The frame time members: all three or none.
const TIME_FIELDS = ['captured_ms', 'age_ms', 'stale'];

// body: the checked body. Returns { frame: {capturedMs, ageMs, stale} | null }
// or { error: text }.
function parseFrameTime(b) {
  const present = TIME_FIELDS.filter((f) => f in b);
  if (present.length === 0) return { frame: null };
  if (present.length < TIME_FIELDS.length) return { error: `body has ${present.join(', ')} without the other frame time members` };
  if (!Number.isSafeInteger(b.captured_ms)) return { error: 'body.captured_ms is not an integer' };
  if (!Number.isSafeInteger(b.age_ms) || b.age_ms < -1) return { error: 'body.age_ms is not an integer from -1 up' };
  if (typeof b.stale !== 'boolean') return { error: 'body.stale is not true or false' };
  return { frame: { capturedMs: b.captured_ms, ageMs: b.age_ms, stale: b.stale } };
}

// payload: string or Buffer. Returns { report: {id, width, height, x, y, z,
// frame} } (frame: null when the report carries no frame time) or { error: text }.
function parseReport(payload) {
  let msg;
  try {
    msg = JSON.parse(String(payload));
  } catch (err) {
    return { error: `not JSON (${err.message})` };
  }
  if (!isObject(msg)) return { error: 'not a JSON object' };
  if (!isObject(msg.head) || msg.head.message_type !== 1) return { error: 'head.message_type is not 1' };
  if (!isObject(msg.body)) return { error: 'body is not an object' };
  for (const f of FIELDS) {
    if (!isInt32(msg.body[f])) return { error: `body.${f} is not a 32-bit integer` };
  }
  const b = msg.body;
  if (b.resWidth <= 0 || b.resHeight <= 0) return { error: 'resWidth and resHeight must be positive' };
  const time = parseFrameTime(b);
  if (time.error) return { error: time.error };
  return { report: { id: b.id, width: b.resWidth, height: b.resHeight, x: b.resX, y: b.resY, z: b.resZ, frame: time.frame } };
}

module.exports = { parseReport };
