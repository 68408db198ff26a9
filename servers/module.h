// The module table of the local servers: the five modules and the killing of
// process trees. The record itself is core/module.h.
#pragma once
#include <memory>
#include <vector>

#include "core/module.h"

// The five modules in their fixed order: apache, nginx, mysql, redis, postgres.
std::vector<std::shared_ptr<Module>> newModules(App& a);

// Kills the given processes and all their descendants, children first.
void killTree(const std::vector<int>& pids);
