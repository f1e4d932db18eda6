// A server's URL as the options that name one read it: the parts, and the refusals, which
// never hold the password.
#include "options/ServerUrl.h"

#include <gtest/gtest.h>

namespace kavlet::options {
namespace {

const UrlForm kForm{"--server", "plain", "secure", "a", 1000, 2000};

struct Accepted {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* user;
    const char* password;
    const char* path;
    bool queryOrFragment;
};

TEST(ServerUrl, GivesTheParts) {
    const Accepted cases[] = {
        {"plain://127.0.0.1", false, "127.0.0.1", 1000, "", "", "", false},
        {"secure://127.0.0.1", true, "127.0.0.1", 2000, "", "", "", false},
        {"PLAIN://host.example:7", false, "host.example", 7, "", "", "", false},
        {"secure://[::1]:65535/", true, "::1", 65535, "", "", "/", false},
        {"plain://reader:s%40cret@127.0.0.1:1/a%20b", false, "127.0.0.1", 1, "reader", "s@cret",
         "/a b", false},
        {"plain://:pw@127.0.0.1", false, "127.0.0.1", 1000, "", "pw", "", false},
        {"plain://127.0.0.1?x=1", false, "127.0.0.1", 1000, "", "", "", true},
        {"plain://127.0.0.1#top", false, "127.0.0.1", 1000, "", "", "", true},
    };
    for (const Accepted& c : cases) {
        const std::variant<ServerUrl, QString> result = parseServerUrl(c.url, kForm);
        const ServerUrl* url = std::get_if<ServerUrl>(&result);
        ASSERT_NE(url, nullptr) << c.url << ": " << std::get<QString>(result).toStdString();
        EXPECT_EQ(url->tls, c.tls) << c.url;
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->user, c.user) << c.url;
        EXPECT_EQ(url->password, c.password) << c.url;
        EXPECT_EQ(url->path, c.path) << c.url;
        EXPECT_EQ(url->queryOrFragment, c.queryOrFragment) << c.url;
    }
}

TEST(ServerUrl, RefusalsSayWhyInOneLineWithoutThePassword) {
    const struct {
        const char* url;
        const char* problem;
    } cases[] = {
        {"http://u:hunter2@127.0.0.1", "--server: not a plain:// or secure:// URL"},
        {"127.0.0.1:1000", "--server: not a plain:// or secure:// URL"},
        {"plain://u:hunter2@", "--server: the URL names no host"},
        {"plain://u:hunter2@:1000", "--server: the URL names no host"},
        {"plain://u:hunter2@127.0.0.1:0",
         "--server: invalid port 0: a port lies between 1 and 65535"},
        {"plain://u:hunter2@127.0.0.1:65536",
         "--server: invalid port 65536: a port lies between 1 and 65535"},
        {"SECURE://[::1]:70000/x", "--server: invalid port 70000: a port lies between 1 and 65535"},
        {"plain://127.0.0.1:99999999999999999999",
         "--server: invalid port 99999999999999999999: a port lies between 1 and 65535"},
        // A port in range in a URL that is wrong elsewhere, or one that is no number.
        {"plain://a b:1000", "--server: not a plain:// or secure:// URL"},
        {"plain://127.0.0.1:10x", "--server: not a plain:// or secure:// URL"},
        {"other://127.0.0.1:65536", "--server: not a plain:// or secure:// URL"},
    };
    for (const auto& c : cases) {
        const std::variant<ServerUrl, QString> result = parseServerUrl(c.url, kForm);
        const QString* problem = std::get_if<QString>(&result);
        ASSERT_NE(problem, nullptr) << "accepted " << c.url;
        EXPECT_EQ(*problem, c.problem) << c.url;
        EXPECT_FALSE(problem->contains("hunter2")) << c.url;
    }
}

} // namespace
} // namespace kavlet::options
