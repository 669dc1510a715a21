/*
 * Pins down two decisions through inputs and their exact results: whether an upgrade request may
 * proceed, and which offered protocol version is used. Each upgrade row is turned into a request,
 * and the refusal that comes back, or its absence, is compared as a whole. Checks run in the order
 * path, origin, token, so a request with several faults must get the refusal of the first. Each
 * version row expects either a chosen text or an error.
 */
#include <gtest/gtest.h>

#include "ahp/start_folder.h"
#include "ahp/upgrade_check.h"

namespace kavrel::daemon {
namespace {

// The letter matters: "%61" is the percent-encoded "a", so the row that ends in it would pass if
// the query were decoded.
const std::string kToken(64, 'a');
// As long as kToken, so it can fail only on its content, not its length.
const std::string kWrong(64, 'b');

struct UpgradeCase {
    std::string target;
    // Empty means the request carries no origin, which is accepted; an origin spoiled by a control
    // byte is refused instead.
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    // Empty means the request is let through.
    std::optional<AhpUpgradeRefusal> refusal;
    const char* why;
};

TEST(AhpUpgradeCheck, PathThenOriginThenToken) {
    const std::vector<std::string> allowed{"https://ide.example"};
    const AhpUpgradeRefusal wrong_path{404, "wrong path"};
    const AhpUpgradeRefusal bad_origin{403, "origin not allowed"};
    const AhpUpgradeRefusal bad_token{401, "missing or wrong token"};
    // A wrong query token does not end the check: with kWrong in the query and kToken in the
    // header, the request still passes.
    const std::vector<UpgradeCase> cases = {
        {"/ahp?tkn=" + kToken, {}, {}, {}, "token in tkn="},
        {"/ahp?x=1&token=" + kToken, {}, {}, {}, "token= after another parameter"},
        {"/ahp?tkn=" + kWrong, {}, "Bearer " + kToken, {}, "the header is tried after the query"},
        {"/ahp", {}, "Bearer  " + kToken + " ", {}, "white space around the header token"},
        {"/ahp", {}, "bearer " + kToken, bad_token, "the scheme word is case-sensitive"},
        {"/ahp", {}, {}, bad_token, "no token at all"},
        {"/ahp?tkn=", {}, {}, bad_token, "an empty query token"},
        {"/ahp?tkn=" + kToken.substr(1) + "%61", {}, {}, bad_token, "no percent-decoding"},
        {"/ahp?tkn=" + kToken.substr(0, 63), {}, {}, bad_token, "one byte short"},
        {"/ahp/?tkn=" + kToken, {}, {}, wrong_path, "a trailing slash"},
        {"/AHP?tkn=" + kToken, {}, {}, wrong_path, "capitals"},
        {"?tkn=" + kToken, {}, {}, wrong_path, "a target that begins with ?"},
        {"/other?tkn=" + kWrong, {}, {}, wrong_path, "the path decides before the token"},
        {"/ahp?tkn=" + kToken, "vscode-file://vscode-app", {}, {}, "the IDE's own origin"},
        {"/ahp?tkn=" + kToken, "https://ide.example", {}, {}, "an allowed origin"},
        {"/ahp?tkn=" + kToken, "https://IDE.example", {}, bad_origin, "origins match exactly"},
        {"/ahp?tkn=" + kWrong, "https://evil.example", {}, bad_origin, "origin before token"},
        {"/ahp?tkn=" + kToken,
         "vscode-file://vscode-app\x01",
         {},
         bad_origin,
         "a control byte empties the origin"},
    };
    for (const UpgradeCase& c : cases) {
        AhpUpgradeRequest request{c.target, {}, {}};
        if (c.origin) request.origin = *c.origin;
        if (c.authorization) request.authorization = *c.authorization;
        EXPECT_EQ(check_ahp_upgrade(request, kToken, allowed), c.refusal) << c.why;
    }
}

TEST(AhpUpgradeCheck, OnlyTheIdeOriginWithoutAllowedOrigins) {
    const std::string target = "/ahp?tkn=" + kToken;
    AhpUpgradeRequest request{target, std::string_view("https://ide.example"), {}};
    // The token is right and the allowed list is empty, so only the origin can cause this refusal.
    EXPECT_EQ(check_ahp_upgrade(request, kToken, {}),
              (AhpUpgradeRefusal{403, "origin not allowed"}));
}

struct VersionCase {
    std::vector<std::string> offers;
    std::optional<std::string> chosen;
    // Rows with a chosen version hold 0 here, and it is not read.
    int code;  // when refused
    std::string message;
};

TEST(AhpProtocolVersion, Table) {
    // The highest usable offer wins, whatever its place: 0.9.9 beats an earlier 0.9.5. One
    // malformed offer fails the whole list, even beside a valid 1.0.0. The last row's patch number
    // is too large for 64 bits.
    const std::vector<VersionCase> cases = {
        {{"1.2.0", "0.9.5"}, "1.2.0", 0, ""},
        {{"0.9.5", "0.9.9"}, "0.9.9", 0, ""},
        {{"1.0.0", "1.0.0"}, "1.0.0", 0, ""},
        {{"2.0.0"}, {}, -32005, "Unsupported protocol version"},
        {{"0.10.0"}, {}, -32005, "Unsupported protocol version"},
        {{"0.8.3"}, {}, -32005, "Unsupported protocol version"},
        {{}, {}, -32005, "Unsupported protocol version"},
        {{"abc", "1.0.0"}, {}, -32602, "Invalid protocol version: abc"},
        {{"1.0.0", "01.0.0"}, {}, -32602, "Invalid protocol version: 01.0.0"},
        {{"1.0"}, {}, -32602, "Invalid protocol version: 1.0"},
        {{"1.0.0-beta"}, {}, -32602, "Invalid protocol version: 1.0.0-beta"},
        {{"1.0.99999999999999999999"},
         {},
         -32602,
         "Invalid protocol version: 1.0.99999999999999999999"},
    };
    for (const VersionCase& c : cases) {
        auto chosen = choose_protocol_version(c.offers);
        if (c.chosen) {
            ASSERT_TRUE(chosen) << c.offers.size();
            EXPECT_EQ(*chosen, *c.chosen);
        } else {
            // Stops the test before error() is read from a result that holds a version.
            ASSERT_FALSE(chosen) << (c.offers.empty() ? "" : c.offers[0]);
            EXPECT_EQ(chosen.error().code, c.code);
            EXPECT_EQ(chosen.error().message, c.message);
            // Only the unsupported-version error carries data; a malformed offer's error has none.
            EXPECT_EQ(chosen.error().data.has_value(), c.code == -32005);
        }
    }
}

}  // namespace
}  // namespace kavrel::daemon
