'use strict';
// Checks one payload from the position topic. A report looks like
//   {"body":{"id":3,"resHeight":500,"resWidth":500,"resX":120,"resY":340,"resZ":0},"head":{"message_type":1}}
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

// payload: string or Buffer. Returns { report: {id, width, height, x, y, z} }
// or { error: text }.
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
  return { report: { id: b.id, width: b.resWidth, height: b.resHeight, x: b.resX, y: b.resY, z: b.resZ } };
}

module.exports = { parseReport };
