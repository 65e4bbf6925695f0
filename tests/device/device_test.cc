#include "orvanta/device/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lan.h"
#include "orvanta/mailbox/crypto.h"
#include "orvanta/testsupport/local_server.h"

namespace orvanta::device {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Device, Addresses) {
  const struct {
    const char* typed;
    const char* base;
  } good[] = {{"192.168.1.20", "http://192.168.1.20"},
              {" https://10.0.0.5:8443/x?y ", "https://10.0.0.5:8443"},
              {"trelvik.local:8080", "http://trelvik.local:8080"}};
  for (const auto& c : good) {
    const auto d = Device::New(c.typed, "");
    ASSERT_TRUE(d) << c.typed;
    EXPECT_EQ(d->Base(), c.base);
  }
  EXPECT_EQ(Device::New("   ", "").error().Text(), "Bitte die Adresse des Geräts angeben.");
  EXPECT_EQ(Device::New("http://", "").error().Text(), "\"http://\" ist keine Adresse.");
  EXPECT_EQ(Device::New("http://a b", "").error().Text(), "\"http://a b\" ist keine Adresse.");
}

TEST(Device, DigestCredentials) {
  // The worked example of RFC 2617, section 3.5.
  const auto header = digest(
      R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
      R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")",
      "GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b");
  ASSERT_TRUE(header);
  EXPECT_EQ(*header,
            R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
            R"(uri="/dir/index.html", qop=auth, nc=00000001, cnonce="0a4f113b", )"
            R"(response="6629fae49393a05397450978507c4ef1", opaque="5ccc069c403ebaf9f0171e9517f40e41", algorithm=MD5)");
  const auto plain = digest(R"(DIGEST realm="r", nonce=n1)", "POST", "/secret", "admin", "pw", "c");
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, StartsWith(R"(Digest username="admin", realm="r", nonce="n1", uri="/secret", response=")"));
  EXPECT_THAT(*plain, Not(HasSubstr("qop")));
  EXPECT_THAT(*plain, Not(HasSubstr("opaque")));
  EXPECT_EQ(digest(R"(Basic realm="x")", "GET", "/reset", "admin", "pw", "c").error().Text(),
            "Das Gerät verlangt eine unbekannte Anmeldung.");

  // The worked examples of RFC 7616, section 3.9.1, with both algorithms.
  const std::string rfc7616 =
      R"(realm="http-auth@example.org", qop="auth, auth-int", nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", )"
      R"(opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";
  const struct {
    const char* algorithm;
    const char* response;
  } known[] = {{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
               {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}};
  for (const auto& k : known) {
    const auto answer = digest("Digest " + rfc7616 + ", algorithm=" + k.algorithm, "GET", "/dir/index.html", "Mufasa",
                               "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    ASSERT_TRUE(answer) << k.algorithm;
    EXPECT_THAT(*answer, HasSubstr(std::string("response=\"") + k.response + "\"")) << k.algorithm;
    EXPECT_THAT(*answer, HasSubstr("qop=auth, "));
    EXPECT_THAT(*answer, testing::EndsWith(std::string(", algorithm=") + k.algorithm));
  }
  // The session form and integrity protection:
  // HA1 = H(H(user:realm:pw):nonce:cnonce), HA2 = H(method:uri:H(body)),
  // computed with Python's hashlib.
  const auto sess = digest(R"(Digest realm="r", nonce="n", qop="auth-int", algorithm=MD5-sess)", "POST", "/secret",
                           "admin", "pw", "c", "secret=x");
  ASSERT_TRUE(sess);
  EXPECT_THAT(*sess, HasSubstr("qop=auth-int, nc=00000001, cnonce=\"c\""));
  EXPECT_THAT(*sess, HasSubstr(R"(response="820c16b337f0bdf01901348e5575dbc1")"));
  // What it cannot answer is not a wrong password.
  for (const char* challenge : {R"(Digest realm="r", nonce="n", algorithm=SHA-512-256)",
                                R"(Digest realm="r", nonce="n", qop="auth-conf")",
                                R"(Digest realm="r", nonce="n", algorithm=SHA-256-sess)"}) {
    const auto refused = digest(challenge, "GET", "/reset", "admin", "pw", "c");
    ASSERT_FALSE(refused) << challenge;
    EXPECT_THAT(refused.error().Text(), StartsWith("Das Gerät verlangt ein Anmeldeverfahren, das der orvanta nicht kennt"));
  }

  const auto p = parseParams(R"( , Realm ="a, b" ,nonce=x,nonce="y",broken="open)");
  EXPECT_EQ(p.at("realm"), "a, b");
  EXPECT_EQ(p.at("nonce"), "y");
  EXPECT_EQ(p.at("broken"), "open");
}

class DeviceTest : public ::testing::Test {
 protected:
  void Start(tools::LanSettings settings) {
    lan_ = std::make_unique<tools::LanDevice>(std::move(settings));
    lan_->Register(http_.Http());
    http_.Start();
  }
  Device At(const std::string& path = "", const std::string& password = "geheim") {
    auto d = Device::New(http_.Base(path), password);
    EXPECT_TRUE(d);
    return *d;
  }
  LocalServer http_;
  std::unique_ptr<tools::LanDevice> lan_;
};

TEST_F(DeviceTest, SecretAndRestartWithTheRightPassword) {
  Start({.Password = "geheim"});
  const Device d = At();
  auto status = d.Status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Auth);
  EXPECT_EQ(status->EvalSecret, "none");
  const std::string secret = *mailbox::NewSecret();
  ASSERT_TRUE(d.SetSecret(secret));
  ASSERT_TRUE(d.Restart());
  EXPECT_EQ(lan_->ActiveSecret(), secret);
  status = d.Status();
  EXPECT_EQ(status->EvalSecret, "mailbox");
  EXPECT_TRUE(status->MailboxActive);

  EXPECT_EQ(At("", "falsch").SetSecret(secret).error().Text(), "Das Gerätepasswort stimmt nicht.");
  EXPECT_EQ(At("", "falsch").Restart().error().Text(), "Das Gerätepasswort stimmt nicht.");
  EXPECT_EQ(lan_->Restarts(), 1);
}

TEST_F(DeviceTest, AnswersTheProgramCannotUse) {
  Start({.Password = "", .HasBackup = false});
  EXPECT_EQ(At().SetSecret("x").error().Text(),
            "Am Gerät ist noch kein Passwort gesetzt. Bitte zuerst in seiner Weboberfläche festlegen.");
  EXPECT_EQ(At().Backup().error().Text(), "Das Gerät hat noch kein backup.bin.");
  // A router's page where the device should answer.
  LocalServer other;
  other.Http().Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>router</html>", "text/html");
  });
  other.Http().Get("/backup.bin", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  other.Start();
  // What lies beyond 2 MiB is not read; the import then refuses the file.
  LocalServer big;
  big.Http().Get("/backup.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 << 20, 'x'), "application/octet-stream");
  });
  big.Start();
  const auto cut = Device::New(big.Base(""), "")->Backup();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), kMaxBackupBytes);
  auto router = Device::New(other.Base(""), "");
  EXPECT_THAT(router->Status().error().Text(), StartsWith("Das ist kein trelvik: "));
  EXPECT_EQ(router->Backup().error().Text(), "Gerät antwortet 500.");

  // Nobody listens there: unreachable, except for a restart, which drops
  // the connection anyway.
  auto away = Device::New("127.0.0.1:1", "x");
  EXPECT_THAT(away->Status().error().Text(), StartsWith("Gerät nicht erreichbar: "));
  EXPECT_THAT(away->SetSecret("s").error().Text(), StartsWith("Gerät nicht erreichbar: "));
  EXPECT_TRUE(away->Restart());
}

}  // namespace
}  // namespace orvanta::device
