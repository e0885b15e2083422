'use strict';
// What the viewer knows: for each shown tag its last points (the trail), when
// its last report came and how many came, plus the broker's state and counts
// of dropped messages. Owned by the service's one JavaScript thread; the page
// gets a snapshot when it connects and then every change as an event.

class Positions {
  // tags: ascending tag numbers to show; trail: points kept per tag (>= 1).
  constructor(tags, trail) {
    this.trail = trail;
    this.tags = new Map(tags.map((id) => [id, { id, points: [], lastAt: null, count: 0, width: 0, height: 0, z: 0 }]));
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
    this.lastReportAt = now;
    this.seq++;
    return { seq: this.seq, id: tag.id, x: report.x, y: report.y, z: report.z, width: report.width, height: report.height, count: tag.count };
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
      })),
    };
  }
}

module.exports = { Positions };
