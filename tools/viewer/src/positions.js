'use strict';
// What the viewer knows: for each shown tag its last points (the trail), when
// its last report came and how many came, and, when the gateway reports frame
// times, the age of the tag's last frame and whether the gateway called it
// stale; plus the broker's state and counts of dropped messages. Owned by the service's one JavaScript thread; the page
// gets a snapshot when it connects and then every change as an event.

// A tag's frame time as the page gets it, at `now`: frameAgeMs is the age of
// the last frame (the report's age plus the time since the report came; -1:
// the gateway never saw the tag; null: its reports carry no frame time) and
// stale the gateway's word on it (null without frame time).
function frameOf(tag, now) {
  const f = tag.frame;
  if (!f) return { frameAgeMs: null, stale: null };
  return { frameAgeMs: f.ageMs < 0 ? -1 : f.ageMs + (now - tag.lastAt), stale: f.stale };
}

class Positions {
  // tags: ascending tag numbers to show; trail: points kept per tag (>= 1).
  constructor(tags, trail) {
    this.trail = trail;
    this.tags = new Map(tags.map((id) => [id, { id, points: [], lastAt: null, count: 0, width: 0, height: 0, z: 0, frame: null }]));
    this.seq = 0;
    this.lastReportAt = null;
    this.dropped = { invalid: 0, untracked: 0, lastReason: '' };
    this.broker = { state: 'connecting', detail: '' };
  }

  // report: checked report (report.js); now: ms. Returns the event to push to
  // the pages, or null when the tag is not one of the shown tags.
  accept(report, now) {
    const tag = this.tags.get(report.id);
    if (!tag) {
      this.dropped.untracked++;
      this.dropped.lastReason = `tag ${report.id} is not in the shown tags`;
      return null;
    }
    tag.points.push([report.x, report.y]);
    if (tag.points.length > this.trail) tag.points.splice(0, tag.points.length - this.trail);
    tag.lastAt = now;
    tag.count++;
    tag.width = report.width;
    tag.height = report.height;
    tag.z = report.z;
    tag.frame = report.frame;
    this.lastReportAt = now;
    this.seq++;
    return {
      seq: this.seq, id: tag.id, x: report.x, y: report.y, z: report.z, width: report.width, height: report.height, count: tag.count,
      ...frameOf(tag, now),
    };
  }

  reject(reason) {
    this.dropped.invalid++;
    this.dropped.lastReason = reason;
  }

  // Ages instead of times, so the page needs no clock shared with the service.
  snapshot(now, info) {
    const age = (t) => (t === null ? null : now - t);
    return {
      ...info,
      seq: this.seq,
      broker: this.broker,
      dropped: this.dropped,
      lastReportAgeMs: age(this.lastReportAt),
      tags: [...this.tags.values()].map((t) => ({
        id: t.id, points: t.points, ageMs: age(t.lastAt), count: t.count, width: t.width, height: t.height, z: t.z,
        ...frameOf(t, now),
      })),
    };
  }
}

module.exports = { Positions };
