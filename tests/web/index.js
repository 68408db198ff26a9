'use strict';
// Runs the browser tests of the files named on the command line (each a
// *.test.js of this folder), else of every such file, in one Chromium.
const fs = require('fs');
const path = require('path');

const files = process.argv.slice(2);
const all = fs.readdirSync(__dirname).filter(f => f.endsWith('.test.js')).sort();
for (const f of files.length ? files : all) require(path.join(__dirname, path.basename(f)));
require('./harness').run();
