/*
 * Plays scripted steps against a publish window and compares its answers, the messages it releases
 * and their order. Messages are named m1, m2 and so on in the order they are offered, so a script
 * can tell which one came out. A message released by the window stays with it until takeNext()
 * draws it, which lets a case lose the connection with released messages still untaken.
 */
#include "publish_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Offer = PublishWindow::Offer;

// One step on a window of two in flight and three waiting: an offer of a
// message (its payload names it, its QoS is given) or an event, and what the
// window answers and lets go.
struct Step {
    enum Kind { kOffer, kAck, kLost, kSession } kind;
    int qos = 1;
    Offer offer = Offer::kSendNow;        // kOffer: the answer
    // An empty list means the step does not look: whatever is ready stays untaken and turns up in
    // a later step's list or in the dropped count.
    std::vector<std::string> ready = {};  // taken with takeNext() after the step
    std::size_t dropped = 0;              // kLost: the count returned
    std::string key = {};                 // kOffer: the message's key
};

Step offer(int qos, Offer answer, std::vector<std::string> ready = {}) {
    return {Step::kOffer, qos, answer, std::move(ready)};
}
// Keyed messages are offered with QoS 1; the 0 just fills the dropped field to reach the key.
Step keyed(const std::string& key, Offer answer, std::vector<std::string> ready = {}) {
    return {Step::kOffer, 1, answer, std::move(ready), 0, key};
}
Step ack(std::vector<std::string> ready = {}) {
    return {Step::kAck, 1, Offer::kSendNow, std::move(ready)};
}
// The count covers waiting messages and those released but not yet taken. Messages already taken
// are not in it.
Step lost(std::size_t dropped) {
    return {Step::kLost, 1, Offer::kSendNow, {}, dropped};
}
Step session(std::vector<std::string> ready = {}) {
    return {Step::kSession, 1, Offer::kSendNow, std::move(ready)};
}

TEST(PublishWindow, Table) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the keyed case m4 replaces m3 and m7 replaces m4, keeping the place ahead of m5 and m6.
    // Once m7 has gone out, m8 with the same key finds no namesake and joins the back, so the
    // releases run m7, m5, m6, m8. In the lost-connection case m1 was taken, m2 was released but
    // untaken, and m3 and m4 wait, hence 3 dropped.
    const Case cases[] = {
        {"QoS 1 fills the window, the rest waits and goes one per acknowledgement",
         {offer(1, Offer::kSendNow, {"m1"}), offer(1, Offer::kSendNow, {"m2"}),
          offer(1, Offer::kWait), offer(1, Offer::kWait), ack({"m3"}), ack({"m4"}), ack(), ack(),
          offer(1, Offer::kSendNow, {"m5"})}},
        {"QoS 0 holds no place but keeps its order behind waiting messages",
         {offer(0, Offer::kSendNow, {"m1"}), offer(1, Offer::kSendNow), offer(1, Offer::kSendNow),
          offer(1, Offer::kWait), offer(0, Offer::kWait), offer(0, Offer::kWait, {"m2", "m3"}),
          ack({"m4", "m5", "m6"})}},
        {"beyond the waiting room an offer is refused, and room comes back",
         {offer(1, Offer::kSendNow), offer(1, Offer::kSendNow, {"m1", "m2"}),
          offer(1, Offer::kWait), offer(1, Offer::kWait), offer(1, Offer::kWait),
          offer(1, Offer::kRefuse), offer(0, Offer::kRefuse), ack({"m3"}), offer(1, Offer::kWait)}},
        {"a lost connection drops the waiting and the untaken, and frees the window",
         {offer(1, Offer::kSendNow, {"m1"}), offer(1, Offer::kSendNow), offer(1, Offer::kWait),
          offer(1, Offer::kWait), lost(3), session(), offer(1, Offer::kSendNow),
          offer(1, Offer::kSendNow, {"m5", "m6"})}},
        {"a keyed message replaces its waiting namesake in its place, not one already ready",
         {offer(1, Offer::kSendNow), offer(1, Offer::kSendNow, {"m1", "m2"}),
          keyed("a", Offer::kWait), keyed("a", Offer::kWait), keyed("b", Offer::kWait),
          offer(1, Offer::kWait), keyed("a", Offer::kWait), ack({"m7"}), keyed("a", Offer::kWait),
          ack({"m5"}), ack({"m6"}), ack({"m8"})}},
        {"keyed replacements do not count against the waiting room",
         {offer(1, Offer::kSendNow), offer(1, Offer::kSendNow), keyed("a", Offer::kWait),
          offer(1, Offer::kWait), offer(1, Offer::kWait), keyed("a", Offer::kWait),
          offer(1, Offer::kRefuse), lost(5)}},
        {"acknowledgements of the old session do not open the new window wider",
         {offer(1, Offer::kSendNow), offer(1, Offer::kSendNow, {"m1", "m2"}), lost(0), session(),
          ack(), ack(), offer(1, Offer::kSendNow), offer(1, Offer::kSendNow),
          offer(1, Offer::kWait, {"m3", "m4"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh window for each case, so no places or waiting messages carry over. The session
        // is opened first, as a script starts in the connected state.
        PublishWindow window(2, 3);
        window.newSession();
        int offered = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            switch (s.kind) {
                case Step::kOffer: {
                    // The number goes up for refused offers too: in the waiting-room case m6 and
                    // m7 are refused and the next offer is m8.
                    auto msg = mqtt::make_message("t", "m" + std::to_string(++offered));
                    msg->set_qos(s.qos);
                    EXPECT_EQ(window.offer(msg, s.key), s.offer);
                    break;
                }
                case Step::kAck:
                    // The call names no message. In the last case two late acknowledgements arrive
                    // with nothing in flight, and still just two new messages may go out before
                    // the third waits.
                    window.acknowledged();
                    break;
                case Step::kLost:
                    EXPECT_EQ(window.connectionLost(), s.dropped);
                    break;
                case Step::kSession:
                    window.newSession();
                    break;
            }
            if (s.ready.empty()) continue;
            std::vector<std::string> got;
            while (const auto m = window.takeNext()) got.push_back(m->get_payload_str());
            // Everything ready was drawn, so a message too many fails here just like a missing or
            // misplaced one.
            EXPECT_EQ(got, s.ready);
            // QoS 0 messages hold no place, so more than two can be drawn in one step while this
            // bound still holds, as with m4, m5 and m6.
            EXPECT_LE(window.inFlight(), 2);
        }
    }
}

}  // namespace
