// Text rules of the phone layer: caller number, URI validation, URI building, account choice, CANCEL reason.
#include <gtest/gtest.h>

#include "common/phone/phone.h"
#include "common/phone/phone_text.h"

using namespace qx_phone_text;

// parse_clip returns 0 on success and 1 on refusal. The number is checked only when parsing
// succeeds, and the port is never part of it.
TEST(PhoneClip, CallerNumberFromAddressTexts) {
  struct {
    const char* text;
    bool ok;
    const char* number;
  } cases[] = {
      {"\"Lift 7\" <sip:+4912345@pbx.example.com>", true, "+4912345"},
      {"sips:123@host", true, "123"},
      {"sip:10.0.0.5:5060", true, "10.0.0.5"},
      {"<sip:10.0.0.5:5060>", true, "10.0.0.5"},
      {"sip:hostnodot", false, ""},
      {"sip:a.b.c", true, ""},
      {"tel:+4912345", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string n = "unchanged";
    EXPECT_EQ(qx_phone_parse_clip(c.text, n), c.ok ? 0 : 1) << c.text;
    if (c.ok) {
      EXPECT_EQ(n, c.number) << c.text;
    }
  }
  std::string n;
  // A 300-digit user part is cut to 255 characters instead of being refused.
  EXPECT_EQ(qx_phone_parse_clip(("sip:" + std::string(300, '7') + "@h").c_str(), n), 0);
  EXPECT_EQ(n, std::string(255, '7'));
}

TEST(PhoneUri, StrictValidationRefusesInjection) {
  const char* good[] = {"sip:100@127.0.0.1",
                        "sip:100@127.0.0.1:5060",
                        "sips:a.b@example.com;transport=tls",
                        "sip:[::1]:5060",
                        "sip:+49%2012@h.example",
                        "sip:host.example",
                        "SIP:u@H"};
  const char* bad[] = {"sip:100@127.0.0.1\r\nX-Evil: 1",
                       "sip:a b@h",
                       "sip:<a>@h",
                       "sip:\"a\"@h",
                       "sip:@h",
                       "sip:u@",
                       "http://x",
                       "sip:u@h?Subject=x",
                       "sip:u@h:0",
                       "sip:u@h:70000",
                       "sip:u@h\n",
                       "sip:u@[::1",
                       "sip:u@-bad",
                       "sip:u@h;x=\x01",
                       "sip:%zz@h",
                       "",
                       "sip:"};
  // verify_url answers 1 for valid and 0 for invalid, the opposite of the 0-on-success calls
  // around it.
  for (const char* g : good) EXPECT_EQ(qx_phone_verify_url(g), 1) << g;
  for (const char* b : bad) EXPECT_EQ(qx_phone_verify_url(b), 0) << b;
  SIP_URI u;
  // The password after the user's colon is dropped, an IPv6 host keeps its brackets, and params
  // keep the leading semicolon.
  ASSERT_TRUE(parse_sip_uri("sip:bob:secret@[::1]:5070;transport=tcp", u));
  EXPECT_EQ(u.user, "bob");
  EXPECT_EQ(u.host, "[::1]");
  EXPECT_EQ(u.port, 5070);
  EXPECT_EQ(u.params, ";transport=tcp");
}

TEST(PhoneUri, BuildUri) {
  std::string uri;
  // A final argument of 1 appends ;transport=tls. With no domain, the number becomes the host.
  ASSERT_EQ(qx_phone_build_uri("pbx.example.com", "0123", uri, 0), 0);
  EXPECT_EQ(uri, "sip:0123@pbx.example.com");
  ASSERT_EQ(qx_phone_build_uri("pbx.example.com", "0123", uri, 1), 0);
  EXPECT_EQ(uri, "sip:0123@pbx.example.com;transport=tls");
  ASSERT_EQ(qx_phone_build_uri(nullptr, "10.1.2.3", uri, 0), 0);
  EXPECT_EQ(uri, "sip:10.1.2.3");
  uri = "kept";
  // A CR LF in the number makes the build fail and leaves uri as it was.
  EXPECT_EQ(qx_phone_build_uri("h", "12\r\nVia: x", uri, 0), 1);
  EXPECT_EQ(uri, "kept");
}

// Ranking: domain and user together beat a domain-only match, which beats a user-only match. Ties
// go to the earlier entry, and account 0 is chosen when nothing matches. Domains compare
// regardless of case.
TEST(PhoneAccountChoice, DomainBeatsUserTiesGoFirst) {
  std::vector<ACCOUNT_MATCH> acc = {
      {0, "", "127.0.0.1"}, {1, "user1", "dom"}, {2, "user2", "dom"}, {3, "user1", "other"}};
  EXPECT_EQ(choose_account(acc, "user1", "dom"), 1);
  EXPECT_EQ(choose_account(acc, "user2", "DOM"), 2);
  EXPECT_EQ(choose_account(acc, "user9", "dom"), 1);  // host match, first of the tie
  EXPECT_EQ(choose_account(acc, "user1", "other"), 3);
  EXPECT_EQ(choose_account(acc, "user1", "nowhere"), 1);  // user only
  EXPECT_EQ(choose_account(acc, "x", "nowhere"), 0);      // nothing matches: the local account
  // Account 0 also wins here, because its domain entry is the host.
  EXPECT_EQ(choose_account(acc, "x", "127.0.0.1"), 0);
}

TEST(PhoneCancel, ReasonCompletedElsewhere) {
  // Builds a minimal CANCEL with the extra header text placed before Content-Length.
  auto cancel = [](const std::string& extra) {
    return "CANCEL sip:1@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: abc@h\r\nCSeq: 1 CANCEL\r\n" +
           extra + "Content-Length: 0\r\n\r\n";
  };
  struct {
    std::string extra;
    bool elsewhere;
  } cases[] = {
      {"Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n", true},
      {"reason: sip;CAUSE=200\r\n", true},
      {"REASON: SIP ; cause = 200\r\n", true},
      {"Reason: Q.850;cause=16\r\n", false},
      {"", false},
      {"Reason: SIP;cause=2000\r\n", false},
      {"Reason: SIP;cause=487, SIP;cause=200\r\n", true},
      {"Reason: Q.850;cause=16;text=\"a,SIP;cause=200\"\r\n", false},
      {"X-Reason: SIP;cause=200\r\n", false},
  };
  for (const auto& c : cases) {
    std::string callid;
    // ae starts as the opposite of the expected value, so the check shows read_cancel wrote it.
    bool ae = !c.elsewhere;
    ASSERT_TRUE(read_cancel(cancel(c.extra), callid, ae)) << c.extra;
    EXPECT_EQ(callid, "abc@h");
    EXPECT_EQ(ae, c.elsewhere) << c.extra;
  }
  std::string callid;
  bool ae;
  EXPECT_FALSE(read_cancel("INVITE sip:1@h SIP/2.0\r\nCall-ID: x\r\n\r\n", callid, ae));
  // i is the compact form of Call-ID, and it is read as well.
  EXPECT_TRUE(read_cancel("CANCEL sip:1@h SIP/2.0\r\ni: compact\r\n\r\n", callid, ae));
  EXPECT_EQ(callid, "compact");
}

TEST(PhoneLimits, BuildLimits) {
  // These build limits are fixed constants, and the tests above depend on 512 calls and 32
  // accounts.
  EXPECT_EQ(qx_phone_max_accounts(), 32);
  EXPECT_EQ(qx_phone_max_calls(), 512);
  EXPECT_EQ(qx_phone_ioq_max_handlers(), 5000);
  EXPECT_EQ(qx_phone_fd_setsize_setable(), 1);
  EXPECT_EQ(qx_phone_dtmf_base_delay(), 200);
}

TEST(PhoneSdes, CryptoAttribute) {
  SDES_CRYPTO c;
  // The parts after the key that follow | are not part of key_b64. The tag must be numeric, the
  // suite one of the two AES_CM_128 ones, and the key method inline with a full-length key without
  // line breaks.
  ASSERT_TRUE(parse_crypto("1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4", c));
  EXPECT_EQ(c.tag, 1);
  EXPECT_EQ(c.suite, "AES_CM_128_HMAC_SHA1_80");
  EXPECT_EQ(c.key_b64, "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz");
  ASSERT_TRUE(parse_crypto("12 AES_CM_128_HMAC_SHA1_32 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", c));
  EXPECT_EQ(c.tag, 12);
  const char* bad[] = {"",
                       "1 AES_256_CM_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz",
                       "x AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz",
                       "1 AES_CM_128_HMAC_SHA1_80 inline:short",
                       "1 AES_CM_128_HMAC_SHA1_80 key:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz",
                       "1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVu\r\nX"};
  for (const char* b : bad) EXPECT_FALSE(parse_crypto(b, c)) << b;
}
