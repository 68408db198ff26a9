// Files built into the executable: the two pages, the QR-code script and the skeleton.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

std::string_view embeddedPanelPage();
std::string_view embeddedPGPage();
std::string_view embeddedQRCodeScript();
// Skeleton files of a new htdocs/, keyed by their '/'-separated path, in lexical order.
const std::vector<std::pair<std::string, std::string_view>>& embeddedSkeleton();
