// Files built into the executable: the two pages, the QR-code script, the built-in sources manifest and the skeleton.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

std::string_view embeddedPanelPage();
std::string_view embeddedPGPage();
std::string_view embeddedQRCodeScript();
// The sources manifest built into the program (sources/sources.json).
std::string_view embeddedSourcesManifest();
// Skeleton files of a new htdocs/, keyed by their '/'-separated path, in lexical order.
const std::vector<std::pair<std::string, std::string_view>>& embeddedSkeleton();
