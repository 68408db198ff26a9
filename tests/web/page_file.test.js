'use strict';
// The panel's app window gets its page address with a single-use ticket, never
// the run token: every local account can read a browser's arguments. Here a
// stand-in browser records what the panel launches it with, and the real
// Chromium opens the recorded address.
const h = require('./harness');
const {test, assert, eventually} = h;

// The page is working once the state polls pass: the version line and the
// activity log come from the panel.
async function works(page) {
  await eventually(async () => assert.equal(await page.textContent('#verLine'), 'Wendlor Panel 1.0.0'));
  await eventually(async () => assert.ok(await page.locator('#console .ln').count() > 0));
}

test('the app window opens with a ticket that works once and never with the token', async () => {
  const panel = await h.startPanel({window: true});
  try {
    const args = await eventually(() => {
      const l = panel.launched();
      assert.equal(l.length, 1);
      return l[0];
    });
    assert.ok(!args.includes(panel.token), 'the token in the browser\'s arguments: ' + args);
    const address = args.split(' ').find(a => a.startsWith('--app=')).slice('--app='.length);
    assert.match(address, new RegExp('^' + panel.origin + '/\\?ticket=[0-9a-f]{32}$'));

    const page = await h.newPage();
    await page.goto(address);
    await works(page);
    // The spent ticket leaves the address; a reload still works.
    assert.equal(page.url(), panel.url);
    await page.reload();
    await works(page);
    await page.click('.nav [data-view=ports]');
    await eventually(async () => assert.match(await page.textContent('#portRows'), new RegExp(panel.origin.split(':')[2])));

    const again = await h.newPage();
    await again.goto(address);
    assert.equal(new URL(again.url()).search, '');
    await again.click('text=Stop all');
    assert.equal(await h.toastText(again, true), 'Error 403');
    assert.equal(await again.textContent('#verLine'), 'Wendlor Panel');
    assert.deepEqual([...(page.errors || []), ...(again.errors || [])], []);
  } finally {
    await panel.stop();
  }
});
