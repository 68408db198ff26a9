// What the rest of the panel uses of the database tools: the daily backups.
#pragma once
struct App;
void autoBackups(App& a);
