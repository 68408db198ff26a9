// The root folder's standard folders and, for a root without htdocs/, the welcome site.
#pragma once
struct App;
void ensureSkeleton(App& a);
