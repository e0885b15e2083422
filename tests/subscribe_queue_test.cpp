/*
 * Drives a queue that groups wanted topic filters into subscribe packets, using made-up times so
 * that nothing sleeps or connects. A wanted filter leaves through take once a session is open, and
 * the next packet waits until the current one is answered, failed or reported as not sent under
 * its seq. A session that ends by a drop can be blamed on the packet still awaiting its answer,
 * and the next sessionOpened reports the filters given up for it. The table test plays scripts of
 * steps through one loop, while the other two tests call the queue directly.
 */
#include "subscribe_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Filters = std::vector<std::string>;

// One step on a queue of packets of at most 20 filter bytes (a filter of n
// characters counts n + 3) that gives up after two drops, at a time given in
// seconds from the start: what is done, and what it shows.
struct Step {
    enum Kind { kWant, kOwn, kUnwant, kOpen, kLost, kEnd, kTake, kGrant, kRefuse, kFail, kDue };
    Kind kind;
    double at = 0;
    Filters filters = {};  // kWant/kOwn/kUnwant: the filters; kTake: the packet expected
                           // (empty: none); kOpen: the filters given up;
                           // kRefuse: the filters refused of the packet
};

Step want(double at, Filters f) {
    return {Step::kWant, at, std::move(f)};
}
// Takes no time because markOwn needs none; the step keeps 0.
Step own(Filters f) {
    return {Step::kOwn, 0, std::move(f)};
}
// The time only helps to read the script, as the loop calls unwant without it.
Step unwant(double at, Filters f) {
    return {Step::kUnwant, at, std::move(f)};
}
// Without a second argument the step still checks something: that this opening gives up no filter.
Step open(double at, Filters given_up = {}) {
    return {Step::kOpen, at, std::move(given_up)};
}
// The session ends by a drop, which may be blamed on the packet awaiting its answer; ended() is
// the same event without blame.
Step lost(double at) {
    return {Step::kLost, at};
}
Step ended(double at) {
    return {Step::kEnd, at};
}
Step take(double at, Filters packet) {
    return {Step::kTake, at, std::move(packet)};
}
Step grant(double at) {
    return {Step::kGrant, at};
}
// Names only the refused filters. The loop reports the others in the packet as granted, so one
// answer can mix both.
Step refuse(double at, Filters refused) {
    return {Step::kRefuse, at, std::move(refused)};
}
// The whole packet fails while the connection stays up. The table expects the same growing wait as
// after a refusal: failing at 3 s as the third setback in a row, "r" comes back at 7 s.
Step fail(double at) {
    return {Step::kFail, at};
}
Step due(double at) {
    return {Step::kDue, at};
}

TEST(SubscribeQueue, Table) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // With 20 bytes a packet, "aaaa" and "bbbb" count 7 each and make 14; "cccc" would make 21, so
    // it waits for the next packet. Refusals at 0, 1, 3, 7, 15 and 31 s wait 1, 2, 4, 8, 16 and 32
    // s; the one at 63 s waits 60 rather than 64, hence the retry at 123 s. A drop 1 s after the
    // packet was taken is blamed on it, one 3 s after is not.
    const Case cases[] = {
        {"filters wanted before a session go at its opening, a packet at a time, within the bytes",
         {want(0, {"aaaa", "bbbb", "cccc", "dddd"}), take(0, {}), open(1),
          take(1, {"aaaa", "bbbb"}), take(1, {}), grant(1), take(1, {"cccc", "dddd"}), grant(1),
          take(1, {})}},
        {"a filter wanted during a session goes at once, not twice",
         {open(0), want(0, {"a"}), want(0, {"a"}), take(0, {"a"}), want(0, {"b"}), take(0, {}),
          grant(0), take(0, {"b"})}},
        {"a filter wanted anew goes again: after the answer awaited, or at once once granted",
         {open(0), want(0, {"a"}), take(0, {"a"}), want(0, {"a"}), take(0, {}), grant(0),
          take(0, {"a"}), grant(0), take(0, {}), want(1, {"a"}), take(1, {"a"})}},
        {"every new session asks for every wanted filter again; unwanted ones are gone",
         {open(0), want(0, {"a", "b"}), take(0, {"a", "b"}), grant(0), lost(1), unwant(1, {"a"}),
          open(2), take(2, {"b"})}},
        {"a drop is blamed on the packet awaiting its answer: its filters go alone, and an "
         "answer clears them",
         {open(0), want(0, {"a", "b", "c"}), take(0, {"a", "b", "c"}), lost(1), open(2),
          take(2, {"a"}), grant(2), take(2, {"b"}), grant(2), take(2, {"c"}), grant(2), lost(3),
          open(4), take(4, {"a", "b", "c"})}},
        {"a filter blamed twice and never granted is given up for a pause, then asked again",
         {open(0), want(0, {"x"}), take(0, {"x"}), lost(1), open(2), take(2, {"x"}), lost(3),
          open(4, {"x"}), take(4, {}), due(4 + 599), take(4 + 599, {}), due(4 + 601),
          take(4 + 601, {"x"})}},
        {"wanting a given-up filter again (a device binding again) asks for it at once",
         {open(0), want(0, {"x"}), take(0, {"x"}), lost(1), open(2), take(2, {"x"}), lost(3),
          open(4, {"x"}), want(5, {"x"}), take(5, {"x"})}},
        {"a drop long after the packet was sent is not blamed on it",
         {open(0), want(0, {"x"}), take(0, {"x"}), lost(3), open(4), take(4, {"x"}), lost(7),
          open(8), take(8, {"x"}), lost(11), open(12), take(12, {"x"})}},
        {"a drop with nothing awaiting an answer clears the drops counted before",
         {open(0), want(0, {"x"}), take(0, {"x"}), lost(1), open(2), lost(2.1), open(3),
          take(3, {"x"}), lost(3.5), open(4), take(4, {"x"})}},
        {"an own filter is never given up",
         {own({"cmd"}), open(0), want(0, {"cmd"}), take(0, {"cmd"}), lost(1), open(2),
          take(2, {"cmd"}), lost(3), open(4), take(4, {"cmd"}), lost(5), open(6),
          take(6, {"cmd"})}},
        {"a filter granted once is never given up",
         {open(0), want(0, {"g"}), take(0, {"g"}), grant(0), lost(1), open(2), take(2, {"g"}),
          lost(3), open(4), take(4, {"g"}), lost(5), open(6), take(6, {"g"})}},
        {"a refused filter is asked again while connected, after 1, 2, 4 ... up to 60 s",
         {open(0),
          want(0, {"r", "ok"}),
          take(0, {"r", "ok"}),
          refuse(0, {"r"}),
          take(0, {}),
          due(0.9),
          take(0.9, {}),
          due(1),
          take(1, {"r"}),
          refuse(1, {"r"}),
          due(2.9),
          take(2.9, {}),
          due(3),
          take(3, {"r"}),
          fail(3),
          due(6.9),
          take(6.9, {}),
          due(7),
          take(7, {"r"}),
          grant(7),
          due(100),
          take(100, {})}},
        {"the back-off of refusals stops at 60 s",
         {open(0),           want(0, {"r"}), take(0, {"r"}),
          refuse(0, {"r"}),  due(1),         take(1, {"r"}),
          refuse(1, {"r"}),  due(3),         take(3, {"r"}),
          refuse(3, {"r"}),  due(7),         take(7, {"r"}),
          refuse(7, {"r"}),  due(15),        take(15, {"r"}),
          refuse(15, {"r"}), due(31),        take(31, {"r"}),
          refuse(31, {"r"}), due(63),        take(63, {"r"}),
          refuse(63, {"r"}), due(123),       take(123, {"r"})}},
        {"a refusal is asked about again at the next session without waiting",
         {open(0), want(0, {"r"}), take(0, {"r"}), refuse(0, {"r"}), lost(0.1), open(0.2),
          take(0.2, {"r"})}},
        {"an unwanted filter is not retried; a packet of an ended session answers nothing",
         {open(0), want(0, {"r"}), take(0, {"r"}), refuse(0, {"r"}), unwant(0, {"r"}), due(2),
          take(2, {}), want(3, {"s"}), take(3, {"s"}), ended(3), grant(3), open(4),
          take(4, {"s"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh queue for each case, so blame, grants and back-off cannot leak from one script
        // into the next.
        SubscribeQueue queue(20, 2);
        const SubscribeQueue::Time start{};
        // The packet taken most recently. A take that yields nothing leaves it alone, so a script
        // can check that no second packet goes out and then still answer the first one.
        std::optional<SubscribeQueue::Packet> last;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            // Fractions of a second are cut to whole clock ticks. The steps that test the exact
            // moment of a retry use whole seconds, which a double holds exactly, so the cut cannot
            // make them early.
            const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(s.at));
            switch (s.kind) {
                case Step::kWant:
                    for (const auto& f : s.filters) queue.want(f, 1, at);
                    break;
                case Step::kOwn:
                    for (const auto& f : s.filters) queue.markOwn(f);
                    break;
                case Step::kUnwant:
                    for (const auto& f : s.filters) queue.unwant(f);
                    break;
                case Step::kOpen:
                    // Compares given_up at every opening, so a filter given up too soon fails here
                    // and not only at the following take.
                    EXPECT_EQ(queue.sessionOpened(at).given_up, s.filters);
                    break;
                case Step::kLost:
                    queue.sessionEnded(true, at);
                    break;
                case Step::kEnd:
                    queue.sessionEnded(false, at);
                    break;
                case Step::kTake: {
                    const auto packet = queue.take(at);
                    EXPECT_EQ(packet ? packet->filters : Filters{}, s.filters);
                    if (packet) last = packet;
                    break;
                }
                case Step::kGrant:
                case Step::kRefuse: {
                    // An answer needs a packet taken earlier in the script. On failure this leaves
                    // the whole test, so the remaining cases do not run.
                    ASSERT_TRUE(last);
                    // One flag for each filter, in the packet's order. After taking {"r", "ok"},
                    // refusing {"r"} gives {false, true}; a grant step lists no filters, so every
                    // flag is true.
                    std::vector<bool> granted;
                    for (const auto& f : last->filters)
                        granted.push_back(std::find(s.filters.begin(), s.filters.end(), f) ==
                                          s.filters.end());
                    // The result is not checked, because one script answers a packet after its
                    // session has ended; the take in the next session shows that the late answer
                    // had no effect.
                    queue.answered(last->seq, granted, at);
                    break;
                }
                case Step::kFail:
                    ASSERT_TRUE(last);
                    EXPECT_TRUE(queue.failed(last->seq, false, at));
                    break;
                case Step::kDue:
                    // Moves the queue's clock on. In the scripts each timed retry has this step
                    // before its take, and the 0.9 s and 2.9 s pairs show that nothing comes back
                    // early.
                    queue.due(at);
                    break;
            }
        }
    }
}

// The library refusing a packet of several filters splits it; refusing a
// filter alone drops it from the wanted set. Not sent for want of a
// connection, the filters wait for the next session.
TEST(SubscribeQueue, PacketsTheLibraryDoesNotTake) {
    SubscribeQueue queue(100, 3);
    const SubscribeQueue::Time t{};
    queue.sessionOpened(t);
    queue.want("a", 1, t);
    queue.want("b", 1, t);
    auto packet = queue.take(t);
    ASSERT_TRUE(packet);
    // True says the library refused the packet itself. Nothing is dropped yet, since either filter
    // could be the cause; "a" and "b" now go one at a time.
    EXPECT_TRUE(queue.notSent(packet->seq, true).empty());
    packet = queue.take(t);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->filters, Filters{"a"});
    // "a" was alone in its packet, so it must be the cause: it is returned as dropped and is no
    // longer wanted, while "b" stays in the queue.
    EXPECT_EQ(queue.notSent(packet->seq, true), Filters{"a"});
    EXPECT_FALSE(queue.wanted("a"));
    packet = queue.take(t);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->filters, Filters{"b"});
    // False means there was no connection to send on. "b" is kept but held back, so take yields
    // nothing until another session opens.
    EXPECT_TRUE(queue.notSent(packet->seq, false).empty());
    EXPECT_FALSE(queue.take(t));
    queue.sessionEnded(false, t);
    queue.sessionOpened(t);
    packet = queue.take(t);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->filters, Filters{"b"});
    // A seq that is not the awaited one is turned away and leaves the packet awaiting, which is
    // why the right seq still succeeds on the next line.
    EXPECT_FALSE(queue.answered(packet->seq + 1, {true}, t));
    EXPECT_TRUE(queue.answered(packet->seq, {true}, t));
}

// A failure that the connection's end caused leaves the packet awaiting: the
// lost-connection event blames it.
TEST(SubscribeQueue, ConnectionEndedFailureLeavesTheBlameToTheLoss) {
    // With a limit of one drop, a single blamed loss is enough to give the filter up, so the next
    // opening shows at once whether blame was laid.
    SubscribeQueue queue(100, 1);
    const SubscribeQueue::Time t{};
    queue.sessionOpened(t);
    queue.want("a", 1, t);
    const auto packet = queue.take(t);
    ASSERT_TRUE(packet);
    // True says the connection's end caused the failure. If this call settled the packet, the drop
    // that follows would find nothing awaiting and "a" would not be given up.
    EXPECT_TRUE(queue.failed(packet->seq, true, t));
    queue.sessionEnded(true, t);
    EXPECT_EQ(queue.sessionOpened(t).given_up, Filters{"a"});
}

}  // namespace
