#include "mqtt5_options.h"

#include <mqtt/async_client.h>

// The 3.1.1 options made MQTT 5: the same clean-session choice as clean
// start. The properties go on each attempt (connectProperties).
void useMqtt5(mqtt::connect_options& options) {
    const bool clean = options.is_clean_session();
    // The library clears clean session here (MQTT 5 has clean start instead).
    options.set_mqtt_version(MQTTVERSION_5);
    options.set_clean_start(clean);
}

// The CONNECT's properties under MQTT 5: the Maximum Packet Size, and for a
// kept session the Session Expiry Interval. Set on the options of each
// attempt itself: a copy of the options keeps pointing at the properties of
// the one it was copied from, and the options kept for reconnection outlive
// the connect that made them (a reconnection then sent whatever lay there,
// and the broker refused it). Every connection (the first, the
// reconnector's, each entry of the broker list, the reload's) is made by
// MqttController::connectInOrder, which sets these on each attempt.
//
// Clean start off alone keeps nothing under MQTT 5: without the property
// the interval is 0 and the broker ends the session with the connection.
// A site expects the session to outlast a gateway restart, a power cut or
// a network gap of hours or days (a board off over a weekend still gets the
// binds made meanwhile), so the gateway asks for never: what a broker keeps
// for a 3.1.1 client with clean session off (mosquitto gives it the
// interval 0xFFFFFFFF). Not 0xFFFFFFFF itself: the C library (1.3.12)
// writes four-byte properties through a signed int, and sends any value
// from 2^31 up wrong (0xFFFFFFFF went out as 255 s, seen on the wire), so
// 0x7FFFFFFF, about 68 years. The one bound is then the
// broker's, as under 3.1.1: mosquitto's persistent_client_expiration caps
// any client's interval (EMQX, HiveMQ have a maximum of their own), so a
// site sets how long a retired board's session stays in one place for both
// versions. A fixed shorter value here would be a second bound no site can
// change, and one short enough to save the broker anything (a day) loses
// the binds of a weekend.
mqtt::properties connectProperties(std::size_t max_packet_bytes, bool keep_session) {
    mqtt::properties props{
        {mqtt::property::MAXIMUM_PACKET_SIZE, static_cast<int32_t>(max_packet_bytes)}};
    if (keep_session)
        props.add(
            {mqtt::property::SESSION_EXPIRY_INTERVAL, static_cast<int32_t>(kKeptSessionExpiryS)});
    return props;
}

// A broker that does not speak the version asked for answers CONNECT with
// "unacceptable protocol version": 0x01 in a 3.1.1 CONNACK, 0x84 in an
// MQTT 5 one (the library fails the connect with the CONNACK's code as its
// return code). Others cannot read an MQTT 5 CONNECT at all and close the
// connection without a CONNACK (RabbitMQ's plugin before 3.13), which the
// library tells apart from a TCP connection refused only by its message.
bool refusedForVersion(const mqtt::exception& e, MqttVersion version) {
    const int code = e.get_return_code();
    if (code == 1 || code == mqtt::ReasonCode::UNSUPPORTED_PROTOCOL_VERSION) return true;
    return version == MqttVersion::v5 && code == MQTTASYNC_FAILURE &&
           e.get_message() == "TCP connect completion failure";
}

// The message's reply address; nothing without a Response Topic. Read
// straight from the library's list: no copies of properties not asked for.
std::optional<ReplyAddress> replyAddressOf(const mqtt::properties& props) {
    if (props.empty()) return std::nullopt;
    auto& list = const_cast<MQTTProperties&>(props.c_struct());
    const MQTTProperty* topic = MQTTProperties_getProperty(&list, MQTTPROPERTY_CODE_RESPONSE_TOPIC);
    if (topic == nullptr) return std::nullopt;
    ReplyAddress reply;
    reply.topic.assign(topic->value.data.data, static_cast<std::size_t>(topic->value.data.len));
    if (const MQTTProperty* data =
            MQTTProperties_getProperty(&list, MQTTPROPERTY_CODE_CORRELATION_DATA))
        reply.correlation_data.assign(data->value.data.data,
                                      static_cast<std::size_t>(data->value.data.len));
    return reply;
}
