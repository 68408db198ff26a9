'use strict';
// Every browser test of the panel page, in one Chromium and one run.
require('./control.test.js');
require('./settings.test.js');
require('./php_logs.test.js');
require('./sites.test.js');
require('./sites_newsite.test.js');
require('./db.test.js');
require('./mail.test.js');
require('./components.test.js');
require('./tunnel.test.js');
require('./pg.test.js');
require('./ticket.test.js');
require('./harness').run();
