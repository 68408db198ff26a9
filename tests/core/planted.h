// What another account puts first at a name where the panel is about to make
// a temporary file of its own, and the check that the panel left it alone: it
// must neither write through that name nor take what stands there as its own
// file. As root, a planted file of its own belongs to an unused account (54321).
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "tests/test_util.h"

enum class Plant {
  link,        // a link to a file outside the root folder (root's own, say)
  secondName,  // a second name (a hard link) of such a file
  ownFile,     // a file of the other account's, which it can go on writing into
};

struct PlantKind {
  const char* what;
  Plant kind;
};

inline const std::vector<PlantKind>& plantKinds() {
  static const std::vector<PlantKind> kinds = {
      {"a link to a file outside", Plant::link},
      {"a second name of a file outside", Plant::secondName},
      {"a file of another account's", Plant::ownFile},
  };
  return kinds;
}

// One planted name and the file outside that it may lead to.
struct Planted {
  static constexpr const char* kOutsideText = "root's own file";
  static constexpr const char* kPlantedText = "PK planted by another account";

  std::string at, outside;
  Plant kind;
  struct stat before{};

  // Makes `outside` and then the entry at `at` (its folder made as needed).
  Planted(const std::string& at_, const std::string& outside_, Plant kind_) : at(at_), outside(outside_), kind(kind_) {
    mkdirAll(dirName(at));
    mkdirAll(dirName(outside));
    writeText(outside, kOutsideText);
    int rc = 0;
    if (kind == Plant::link) rc = symlink(outside.c_str(), at.c_str());
    if (kind == Plant::secondName) rc = link(outside.c_str(), at.c_str());
    if (kind == Plant::ownFile) {
      writeText(at, kPlantedText);
      chmod(at.c_str(), 0666);
      if (geteuid() == 0) rc = lchown(at.c_str(), 54321, 54321);
    }
    EXPECT_EQ(rc, 0) << at;
    EXPECT_EQ(lstat(at.c_str(), &before), 0) << at;
  }

  // The file outside kept its text, and the planted entry is still the same
  // entry with the same content: nothing was written through it or into it,
  // and it wasn't renamed into the panel's place.
  void expectUntouched(const std::string& label) const {
    EXPECT_EQ(readText(outside), kOutsideText) << label << ": the file outside was written";
    struct stat now{};
    ASSERT_EQ(lstat(at.c_str(), &now), 0) << label << ": the planted entry was taken away as the panel's file";
    EXPECT_EQ(now.st_ino, before.st_ino) << label;
    if (kind == Plant::ownFile) {
      EXPECT_EQ(readText(at), kPlantedText) << label << ": the planted file was written";
    }
  }
};
