/*
 * Checks how a single datagram from the upgrade service is classified and split into fields.
 * Progress notifications start with 'nfy', responses with 'rsp', and everything else is Malformed.
 * It also checks the forms each parsed message offers: percentValue, the describe line, the JSON
 * rendering (including a null id and byte escaping) and the visible form that escapes control
 * bytes and cuts long text. Each test parses a literal and inspects the result.
 */
#include "ServiceMessage.h"

#include <gtest/gtest.h>

namespace {
using Kind = ServiceMessage::Kind;

TEST(ServiceMessage, ProgressNotificationIsSplitIntoItsFields) {
    // The fields are kind, procedure, percent, key, an empty field, and then the step text.
    const ServiceMessage m =
        ServiceMessage::parse("nfy;migration_upgrade;20.860;install_mqtt_logger;;Installing MQTT logger");
    ASSERT_EQ(m.kind, Kind::Progress);
    EXPECT_EQ(m.procedure, "migration_upgrade");
    // percent keeps the text exactly as sent, while percentValue gives it as a number.
    EXPECT_EQ(m.percent, "20.860");
    EXPECT_DOUBLE_EQ(m.percentValue(), 20.86);
    EXPECT_EQ(m.key, "install_mqtt_logger");
    EXPECT_EQ(m.text, "Installing MQTT logger");
    EXPECT_FALSE(m.isCompleted());
    // describe joins the procedure, the percent followed by '%', the text, and the key in
    // parentheses.
    EXPECT_EQ(m.describe(), "migration_upgrade 20.860% Installing MQTT logger (install_mqtt_logger)");
}

TEST(ServiceMessage, StepTextKeepsItsSemicolons) {
    // The text is the last field; nothing after the empty field splits it.
    const ServiceMessage m = ServiceMessage::parse("nfy;erase_upgrade;3.656;apt_update;;a;b;");
    ASSERT_EQ(m.kind, Kind::Progress);
    EXPECT_EQ(m.text, "a;b;");
}

TEST(ServiceMessage, ResponsesCarryIdVerdictAndReason) {
    const ServiceMessage ok = ServiceMessage::parse("rsp;65535;true;");
    ASSERT_EQ(ok.kind, Kind::Response);
    // 65535 is accepted as an id; 65536 and larger ids are malformed.
    EXPECT_EQ(ok.id, 65535u);
    EXPECT_TRUE(ok.accepted);

    const ServiceMessage no = ServiceMessage::parse("rsp;7;false;upgrade not supported on this lumora model");
    ASSERT_EQ(no.kind, Kind::Response);
    EXPECT_EQ(no.id, 7u);
    EXPECT_FALSE(no.accepted);
    EXPECT_EQ(no.reason, "upgrade not supported on this lumora model");

    // An empty id field is allowed and reads as 0, even though a 0 sent as an id is malformed.
    const ServiceMessage noId = ServiceMessage::parse("rsp;;false;invalid request");
    ASSERT_EQ(noId.kind, Kind::Response);
    EXPECT_EQ(noId.id, 0u); // no id: the service could not read the request's
    EXPECT_EQ(noId.reason, "invalid request");
}

TEST(ServiceMessage, AnythingElseIsMalformed) {
    // Each entry must parse as Malformed. The list covers wrong field counts, a non-empty fourth
    // field, and a percent that is missing, outside 0 to 100, or not in plain decimal form. It
    // also covers a procedure that is not a word, an empty key, a bad verdict or id, an upper-case
    // or unknown kind, and text containing escape or newline bytes.
    const char* bad[] = {
        "",
        "nfy",
        "nfy;idle;;",                                                  // one field short
        "nfy;idle;;;x",                                                // idle with trailing text
        "nfy;erase_upgrade;20.860;install_python;Installing Python",   // no empty field
        "nfy;erase_upgrade;20.860;install_python;x;Installing Python", // fourth field not empty
        "nfy;erase_upgrade;;install_python;;Installing Python",        // no percent
        "nfy;erase_upgrade;100.001;reboot;;Rebooting",                 // above 100
        "nfy;erase_upgrade;-1.000;reboot;;Rebooting",
        "nfy;erase_upgrade;1e2;reboot;;Rebooting",
        "nfy;erase_upgrade;20.;reboot;;Rebooting",
        "nfy;Erase Upgrade;20.860;install_python;;Installing Python", // not a word
        "nfy;erase_upgrade;20.860;;;Installing Python",               // empty key
        "rsp;12;maybe;",
        "rsp;12;true", // verdict not closed by ';'
        "rsp;0;true;", // 0 is no request id
        "rsp;65536;true;",
        "rsp;123456;true;",
        "rsp;1x;true;",
        "RSP;1;true;",
        "req;1;upgrade",
        "nfy;erase_upgrade;20.860;install_python;;Installing\x1b[2J Python", // control bytes
        "nfy;erase_upgrade;20.860;install_python;;Installing Python\n",
    };
    for (const char* text : bad) EXPECT_EQ(ServiceMessage::parse(text).kind, Kind::Malformed) << text;
    // The string is built with length 12 so that the NUL after the 11 visible bytes is kept; a
    // plain literal would end at it.
    EXPECT_EQ(ServiceMessage::parse(std::string("nfy;idle;;;\0", 12)).kind, Kind::Malformed);
}

TEST(ServiceMessage, TruncatedDatagramIsMalformedEvenWhenItsStartLooksRight) {
    // The second argument marks the datagram as cut short. That makes even a well-formed start
    // Malformed, while raw still keeps the bytes that were received.
    const ServiceMessage m = ServiceMessage::parse("nfy;idle;;;", true);
    EXPECT_EQ(m.kind, Kind::Malformed);
    EXPECT_EQ(m.raw, "nfy;idle;;;");
}

TEST(ServiceMessage, JsonOfAResponseWithoutIdHasNullId) {
    EXPECT_EQ(ServiceMessage::parse("rsp;;false;invalid request").json(),
              R"({"type":"response","id":null,"accepted":false,"reason":"invalid request",)"
              R"("raw":"rsp;;false;invalid request"})");
}

TEST(ServiceMessage, JsonOfAnyBytesStaysValid) {
    // Quotes, backslashes, control bytes and Latin-1 bytes (as UTF-8).
    const std::string text("x\"\\\x01\xe9", 5);
    EXPECT_EQ(ServiceMessage::parse(text).json(), "{\"type\":\"malformed\",\"raw\":\"x\\\"\\\\\\u0001\xc3\xa9\"}");
}

TEST(ServiceMessage, VisibleShowsControlBytesAndCutsLongText) {
    // Newline, backslash and ESC each become \x followed by two hex digits, so a backslash in the
    // output always starts an escape. visible(4) keeps 4 bytes and appends "...".
    EXPECT_EQ(ServiceMessage::parse(std::string("a\nb\\\x1b", 5)).visible(), "a\\x0ab\\x5c\\x1b");
    EXPECT_EQ(ServiceMessage::parse(std::string(10, 'x')).visible(4), "xxxx...");
}

} // namespace
