'use strict';
// The panel's app window is handed the location of a page file in the root
// folder, never an address with the run token: every local account can read
// a browser's arguments. Here a stand-in browser records what the panel
// launches it with, and the real Chromium opens what it was handed.
const h = require('./harness');
const {test, assert, eventually} = h;
const path = require('path');
const {execFileSync} = require('child_process');

const BIN = process.env.WENDLOR_BIN || path.resolve(__dirname, '../../build/wendlor-panel');

// The address a recorded app-window launch was given.
const appAddress = args => args.split(' ').find(a => a.startsWith('--app=')).slice('--app='.length);

// The page is working once the state polls pass: the version line and the
// activity log come from the panel.
async function works(page, step) {
  await eventually(async () => assert.equal(await page.textContent('#verLine'), 'Wendlor Panel 1.0.0',
    step + ': the version line from the first state'), 20000);
  await eventually(async () => assert.ok(await page.locator('#console .ln').count() > 0,
    step + ': the activity log from the panel'), 20000);
}

test('the app window opens the page file, which forwards to a working page', async () => {
  // A space and a non-ASCII letter in the root folder's name: the file address is percent-encoded.
  const panel = await h.startPanel({window: true, rootName: 'my wendlör'});
  try {
    const args = await eventually(() => {
      const l = panel.launched();
      assert.equal(l.length, 1, 'the app window\'s browser launched once');
      return l[0];
    }, 20000);
    assert.ok(!args.includes(panel.token), 'the token in the browser\'s arguments: ' + args);
    const address = appAddress(args);
    assert.equal(address, 'file://' + encodeURI(panel.root) + '/open-panel.html');

    const page = await h.newPage();
    await page.goto(address);
    await page.waitForURL(panel.url, {timeout: 20000}).catch(() => {
      throw new Error('the page file never forwarded to the panel\'s page; at ' + page.url());
    });
    await works(page, 'forwarded page');
    await page.reload();
    await works(page, 'reloaded page');
    await page.click('.nav [data-view=ports]');
    await eventually(async () => assert.match(await page.textContent('#portRows'), new RegExp(panel.origin.split(':')[2]),
      'the ports view lists the panel\'s own port'), 20000);

    // A second start of the program opens the running panel's page the same way.
    const env = {...process.env, WENDLOR_ROOT: panel.root, HOME: path.join(panel.t, 'home'),
      PATH: path.join(panel.t, 'bin') + ':' + process.env.PATH};
    for (const k of ['WENDLOR_FOREGROUND', 'WENDLOR_NO_WINDOW', 'WENDLOR_DEBUG']) delete env[k];
    try {
      execFileSync(BIN, [], {env, timeout: 20000, stdio: 'ignore'});
    } catch (e) {
      throw new Error('the second start: ' + e.message);
    }
    const again = await eventually(() => {
      const l = panel.launched();
      assert.equal(l.length, 2, 'the second start launched the app window\'s browser');
      return l[1];
    }, 20000);
    assert.ok(!again.includes(panel.token), 'the token in the second start\'s browser arguments: ' + again);
    assert.equal(appAddress(again), address);
    const second = await h.newPage();
    await second.goto(appAddress(again));
    await works(second, 'page of the second start');
    assert.equal(second.url(), panel.url);
    assert.deepEqual([...(page.errors || []), ...(second.errors || [])], []);
  } finally {
    await panel.stop();
  }
});
