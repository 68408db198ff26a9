#include "core/page_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_util.h"

namespace {

TEST(PageOpener, FileAddressEncodesEveryByteOutsideThePlainSet) {
  EXPECT_EQ(fileAddress("/home/ann/Wendlor/open-panel.html"), "file:///home/ann/Wendlor/open-panel.html");
  // Each byte of the non-ASCII letter's UTF-8 form is encoded on its own (%C3%B6), and space, '#',
  // '?', '%', '<' and '>' are encoded as well, so none of them can start a query or fragment or
  // break the address.
  EXPECT_EQ(fileAddress("/tmp/my wendlör/#a?b%c<d>.html"), "file:///tmp/my%20wendl%C3%B6r/%23a%3Fb%25c%3Cd%3E.html");
}

TEST(PageOpener, ForwardingPageKeepsTheAddressInsideItsPlaces) {
  // No address of the panel's holds such characters; the page stays whole all the same.
  std::string page = forwardingPage("http://127.0.0.1:1/?t=a\"b</script><x>&c");
  // Inside the meta tag's quoted attribute the address is HTML-escaped: the quote, angle brackets
  // and ampersand become entities.
  EXPECT_NE(page.find("content=\"0; url=http://127.0.0.1:1/?t=a&quot;b&lt;/script&gt;&lt;x&gt;&amp;c\""),
            std::string::npos);
  EXPECT_NE(page.find("location.replace(\"http://127.0.0.1:1/?t=a\\\"b\\u003c/script\\u003e\\u003cx\\u003e\\u0026c\");"),
            std::string::npos);
  // A raw </script> leaking from the address would make find and rfind return different positions.
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>")) << "one script element, closed once";
}

TEST(PageOpener, WritesAPrivateFileInPlaceOfALinkAndRemovesIt) {
  TempDir t;
  writeText(t.file("elsewhere"), "keep");
  // A link stands at the opener's name and leads to another file, so writing through it would
  // change that file.
  ASSERT_EQ(symlink(t.file("elsewhere").c_str(), t.file(kPanelOpener).c_str()), 0);
  std::string url;
  ASSERT_EQ(writePageOpener(t.path, kPanelOpener, "http://127.0.0.1:5/?t=abc", url), "");
  EXPECT_EQ(url, fileAddress(t.file(kPanelOpener)));
  EXPECT_EQ(readText(t.file("elsewhere")), "keep") << "never written through a link";
  struct stat st{};
  // lstat rather than stat, so a link left at the name shows up as a link and not as its target.
  ASSERT_EQ(lstat(t.file(kPanelOpener).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(modeOf(t.file(kPanelOpener)), 0600);
  EXPECT_EQ(readText(t.file(kPanelOpener)), forwardingPage("http://127.0.0.1:5/?t=abc"));

  ASSERT_EQ(writePageOpener(t.path, kPostgresOpener, "http://127.0.0.1:5/pg/?t=abc", url), "");
  // One call removes both openers written in the folder, and the file the link had led to stays.
  removePageOpeners(t.path);
  EXPECT_EQ(modeOf(t.file(kPanelOpener)), -1);
  EXPECT_EQ(modeOf(t.file(kPostgresOpener)), -1);
  EXPECT_EQ(readText(t.file("elsewhere")), "keep");
}

}  // namespace
