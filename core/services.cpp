/*
 * The single Services table, built on first use for registrars to fill.
 */
#include "core/services.h"

#include "core/json.h"

Services& services() {
  static Services table;
  return table;
}

ServicesRegistrar::ServicesRegistrar(const std::function<void(Services&)>& fill) { fill(services()); }
