// Version order: runs of digits compare as numbers, so 8.2.10 comes after 8.2.9.
#pragma once
#include <string>
#include <string_view>

bool naturalLess(std::string_view a, std::string_view b);
// The series of a version: its first two dot-separated parts, "" without a dot.
std::string branchOf(std::string_view v);
