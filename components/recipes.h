// The recipe runner: turns the sources manifest's recipes into one concrete
// download (address, checksum, version, a note for the user), and resolves
// checksum sources into hex digests.
#pragma once
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct App;
struct Recipe;

// What one successful recipe yields; an empty URL means "found nothing".
struct RecipeResult {
  std::string URL, SHA, Version, Note;
};

using Placeholders = std::map<std::string, std::string>;

// Every "{key}" of `values` replaced by its value; unknown keys stay.
std::string expand(const std::string& text, const Placeholders& values);
// The operating-system and processor words of this build: "linux", "amd64"/"arm64".
const char* recipeOS();
const char* recipeArch();
// Walks a JSON value along a "."-separated path of keys and list indexes;
// nullptr when any step is missing.
const nlohmann::ordered_json* jsonPath(const nlohmann::ordered_json& v, const std::string& path);
// A checksum source (a digest, "sums:<list address>" or a sidecar address)
// resolved for the download `url`: hex text or "". Never fails.
std::string shaFrom(const std::string& source, const std::string& url);
// Runs one recipe by its type; "" or the error.
std::string runRecipe(App& a, const Recipe& r, RecipeResult& out);
// The newest download of an item from the manifest's recipes for this system.
std::string resolveLatest(App& a, const std::string& name, RecipeResult& out);
