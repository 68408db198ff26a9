'use strict';
// The new-site dialog and the job box, in Chromium against the real panel.
// A blank site goes through the real newsite endpoint; for the states a real
// job can't be steered into here (stages at the test's pace, a failure, a
// restarted panel) the endpoint and the state's job are answered from a fake
// job whose lines the test adds as it goes, and the site folder is made in
// the real htdocs, so the real list shows it.
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const {withSites, write, rowOf, toastIs} = require('./sites.test.js');
const {test, assert, eventually, sleep} = h;

const NAME_ERR = 'use letters, numbers, - and _ for the site name (up to 40)';

// The public state and output lines of one program-wide job, as the endpoint keeps them.
function fakeJob() {
  const j = {info: {busy: false, stage: '', name: ''}, lines: [], dropped: 0, refuse: '', posts: []};
  j.start = body => {
    j.dropped += j.lines.length;
    j.lines = [];
    j.info = {busy: true, stage: 'Starting…', name: body.name, kind: body.kind};
  };
  j.stage = text => { j.info.stage = text; j.lines.push('▸ ' + text); };
  j.finish = done => { j.lines.push('', '✔ ' + j.info.name + ' is ready: ' + done); j.info = {...j.info, busy: false, stage: 'Done', done}; };
  j.fail = err => { j.lines.push('', '✘ ' + err); j.info = {...j.info, busy: false, error: err}; };
  j.route = page => page.route(u => new URL(u).pathname === '/api/newsite', route => {
    const req = route.request();
    if (req.method() === 'POST') {
      const body = JSON.parse(req.postData());
      j.posts.push(body);
      if (j.refuse) return route.fulfill({status: 400, json: {error: j.refuse}});
      j.start(body);
      return route.fulfill({json: {ok: true}});
    }
    const since = new URL(req.url()).searchParams.get('since');
    const next = j.dropped + j.lines.length;
    const from = Math.min(Math.max(Number(since), j.dropped), next);
    return route.fulfill({json: {job: j.info, lines: j.lines.slice(from - j.dropped), next}});
  });
  return j;
}

const term = page => page.$$eval('#nsTerm > div', ds => ds.map(d => [d.className, d.textContent]));
const visibleButtons = page => page.$$eval('#nsRun .acts .btn', bs => bs.filter(b => !b.hidden).map(b => b.textContent));

test('the new-site form: address preview, kinds with their needs, the source field and name checks', async () => {
  const job = fakeJob();
  await withSites({
    settings: {tld: 'test'},
    patch: s => {
      s.php = '';
      s.node = '';
      s.modules.find(m => m.id === 'mysql').installed = false;
      s.job = job.info;
    },
    routes: job.route,
  }, async ({page}) => {
    await page.click('#newSiteBtn');
    assert.equal(await page.isVisible('#nsForm'), true);
    assert.equal(await page.inputValue('#nsName'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'nsName');
    assert.equal(await page.getAttribute('#nsName', 'placeholder'), 'myproject');
    assert.equal(await page.textContent('#nsForm .sub'), 'It opens at name.test');
    const previews = [['  My Shop  ', 'my-shop.test'], ['--a__b--', 'a-b.test'], ['a--b', 'a--b.test'], ['Ünïcode', 'n-code.test'],
      ['***', 'name.test'], ['Blog2', 'blog2.test']];
    for (const [typed, want] of previews) {
      await page.fill('#nsName', typed);
      assert.equal(await page.textContent('#nsPreview'), want, typed);
    }

    const kinds = await page.$$eval('#nsKinds .nskind', bs => bs.map(b => [b.dataset.kind, b.querySelector('b').firstChild.textContent,
      b.classList.contains('dim'), b.title, b.querySelector('.need') ? b.querySelector('.need').textContent : '']));
    assert.deepEqual(await page.$$eval('#nsKinds .nsgroup', gs => gs.map(g => g.textContent)), ['PHP', 'JavaScript', 'Other']);
    assert.equal(kinds.length, 19);
    const need = n => [true, 'Needs ' + n + ' — install it on Components', 'Needs ' + n];
    const byKind = Object.fromEntries(kinds.map(k => [k[0], k.slice(1)]));
    assert.deepEqual(byKind.blank, ['Blank PHP', false, '', '']);
    assert.deepEqual(byKind.wordpress, ['WordPress', ...need('MariaDB')]);
    assert.deepEqual(byKind.drupal, ['Drupal', ...need('PHP')]);
    assert.deepEqual(byKind.astro, ['Astro', ...need('Node.js')]);
    assert.deepEqual(byKind.git, ['From Git', false, '', '']);
    assert.equal(await page.$eval('#nsKinds .nsgrid', g => getComputedStyle(g).gridTemplateColumns.split(' ').length), 3);
    assert.deepEqual(await page.$$eval('#nsKinds .nskind.on', bs => bs.map(b => b.dataset.kind)), ['blank']);
    await h.shot(page, 'newsite-form-light');
    await page.emulateMedia({colorScheme: 'dark'});
    await h.shot(page, 'newsite-form-dark');
    await page.emulateMedia({colorScheme: 'light'});

    const sources = [['git', true, /^Repository address \(https:\/\/.+\)$/], ['zip', true, /^Link to a \.zip file$/], ['blank', false, null]];
    for (const [kind, shown, label] of sources) {
      await page.click('#nsKinds [data-kind=' + kind + ']');
      assert.equal(await page.isVisible('#nsSource'), shown, kind);
      if (label) {
        assert.match(await page.textContent('#nsSourceLabel'), label);
        assert.match(await page.getAttribute('#nsSource', 'placeholder'), /^https:\/\//);
      }
    }

    // Names the panel would refuse never leave the page.
    for (const bad of ['', '   ', 'my site', '-x', '_x', 'WENDLOR', 'a'.repeat(41), 'é']) {
      await page.fill('#nsName', bad);
      await page.click('#nsCreate');
      await toastIs(page, NAME_ERR, true);
    }
    assert.deepEqual(job.posts, []);

    // The panel's own refusal is a red toast; the form stays with its fields.
    await page.click('#nsKinds [data-kind=git]');
    await page.fill('#nsName', ' ' + 'a'.repeat(40) + ' ');
    await page.fill('#nsSource', '  https://git.example/x.git ');
    job.refuse = 'a site called ' + 'a'.repeat(40) + ' already exists';
    await page.click('#nsCreate');
    await toastIs(page, job.refuse, true);
    assert.deepEqual(job.posts, [{kind: 'git', name: 'a'.repeat(40), source: 'https://git.example/x.git'}]);
    assert.equal(await page.isVisible('#nsForm'), true);

    // Cancel closes; the dialog opens again on an empty name with the kind kept.
    await page.click('#nsCancel');
    assert.equal(await page.isVisible('#newSiteDlg'), false);
    await page.click('#newSiteBtn');
    assert.equal(await page.inputValue('#nsName'), '');
    assert.deepEqual(await page.$$eval('#nsKinds .nskind.on', bs => bs.map(b => b.dataset.kind)), ['git']);
    assert.equal(await page.inputValue('#nsSource'), '  https://git.example/x.git ');
  });
});

test('a blank site made from the dialog: its stages in the terminal, then listed and opened', async () => {
  const job = fakeJob();
  await withSites({patch: s => { s.job = job.info; }, routes: job.route}, async ({panel, page, reqs, htdocs}) => {
    await page.click('.nav [data-view=control]');
    await page.click('.nav [data-view=sites]');
    await page.click('#newSiteBtn');
    await page.click('#nsKinds [data-kind=blank]');
    await page.fill('#nsName', ' demo ');
    await page.click('#nsCreate');
    await eventually(() => assert.deepEqual(job.posts, [{kind: 'blank', name: 'demo', source: ''}]));
    await eventually(async () => assert.equal(await page.isVisible('#nsRun'), true));
    assert.equal(await page.evaluate(() => current), 'sites');
    await eventually(async () => assert.equal(await page.textContent('#nsTitle'), 'Creating demo…'));
    assert.deepEqual(await visibleButtons(page), ['Hide (keeps going)']);

    job.stage('Making the folder…');
    job.lines.push('$ php -r "echo 1;"', 'plain output', '');
    await eventually(async () => assert.deepEqual(await term(page), [['stage', '▸ Making the folder…'],
      ['cmd', '$ php -r "echo 1;"'], ['', 'plain output'], ['', ' ']]));
    assert.equal(await page.textContent('#nsStatus'), 'Making the folder…');
    assert.equal(await page.locator('#nsTerm .cursor').count(), 1);
    // The job box follows the state: running, with the way back to the output.
    await eventually(async () => assert.equal(await page.textContent('#jobBox'), 'Creating demo… Making the folder…Show output'));
    const colours = await page.$$eval('#nsTerm > div', ds => ds.map(d => getComputedStyle(d).color));
    assert.deepEqual(colours.slice(0, 2), ['rgb(253, 186, 116)', 'rgb(147, 197, 253)']);
    await h.shot(page, 'newsite-run-light');
    await page.emulateMedia({colorScheme: 'dark'});
    await h.shot(page, 'newsite-run-dark');
    await page.emulateMedia({colorScheme: 'light'});

    // Hidden, it keeps going; "Show output" and "New site" both come back to it from the first line.
    await page.click('#nsHide');
    assert.equal(await page.isVisible('#newSiteDlg'), false);
    await page.click('#jobBox >> text=Show output');
    await eventually(async () => assert.equal((await term(page)).length, 4));
    await page.click('#nsHide');
    await page.click('#newSiteBtn');
    assert.equal(await page.isVisible('#nsRun'), true);
    await eventually(async () => assert.equal((await term(page)).length, 4));

    // The terminal follows new lines only while it is scrolled to its end.
    const scroll = () => page.$eval('#nsTerm', t => [t.scrollTop, t.scrollHeight - t.clientHeight]);
    for (let i = 0; i < 60; i++) job.lines.push('$ step ' + i);
    await eventually(async () => assert.equal((await term(page)).length, 64));
    await eventually(async () => { const [top, end] = await scroll(); assert.ok(end > 0 && top >= end - 1, top + ' ' + end); });
    await page.$eval('#nsTerm', t => { t.scrollTop = 0; });
    job.lines.push('more');
    await eventually(async () => assert.equal((await term(page)).length, 65));
    assert.equal((await scroll())[0], 0);

    // A restarted panel numbers its lines from 0 again: the terminal starts over.
    job.lines = ['▸ Writing index.php…'];
    job.info.stage = 'Writing index.php…';
    await eventually(async () => assert.deepEqual(await term(page), [['stage', '▸ Writing index.php…']]));

    write(path.join(htdocs, 'demo/index.php'), '<?php echo "hi";');
    const url = 'http://demo.localhost:' + panel.conf.apachePort;
    job.finish(url);
    await eventually(async () => assert.equal(await page.textContent('#nsTitle'), 'demo is ready'));
    assert.equal(await page.textContent('#nsStatus'), 'Everything is set up. You can close this window.');
    assert.deepEqual(await visibleButtons(page), ['Close', 'Open site']);
    assert.equal(await page.locator('#nsTerm .cursor').count(), 0);
    assert.deepEqual((await term(page)).slice(-1), [['good', '✔ demo is ready: ' + url]]);
    await eventually(async () => assert.equal(await rowOf(page, 'demo').count(), 1));
    assert.equal(await rowOf(page, 'demo').locator('.kb').textContent(), 'PHP');
    await eventually(async () => assert.equal(await page.textContent('#jobBox'), 'demo is ready.Open it'));

    // The poll stops with the job.
    const polls = () => reqs.filter(r => r.path.startsWith('newsite')).length;
    const n = polls();
    await sleep(1000);
    assert.equal(polls(), n);
    await page.click('#nsOpen');
    assert.equal(await page.isVisible('#newSiteDlg'), false);
    await page.click('#jobBox >> text=Open it');
    await eventually(() => assert.deepEqual(panel.opened(), [url, url]));
    assert.deepEqual(reqs.filter(r => r.path === 'openurl').map(r => r.body), [{URL: url}, {URL: url}]);
  });
});

test('a failed job: red end line, the error, and Back to the form with its fields', async () => {
  const job = fakeJob();
  await withSites({patch: s => { s.job = job.info; }, routes: job.route}, async ({page}) => {
    await page.click('#newSiteBtn');
    await page.click('#nsKinds [data-kind=wordpress]');
    await page.fill('#nsName', 'press');
    await page.click('#nsCreate');
    await eventually(async () => assert.equal(await page.textContent('#nsTitle'), 'Creating press…'));
    job.stage('Creating the database…');
    job.lines.push('$ echo <img src=x onerror=alert(1)>');
    await eventually(async () => assert.equal((await term(page)).length, 2));
    job.fail('Start MySQL first.');
    await eventually(async () => assert.equal(await page.textContent('#nsTitle'), 'press wasn\'t created'));
    assert.equal(await page.textContent('#nsStatus'), 'Start MySQL first.');
    assert.deepEqual(await visibleButtons(page), ['Back']);
    const last = await page.$eval('#nsTerm > div:last-child', d => [d.className, d.textContent, getComputedStyle(d).color]);
    assert.deepEqual(last, ['fail', '✘ Start MySQL first.', 'rgb(252, 165, 165)']);
    await eventually(async () => assert.equal(await page.textContent('#jobBox'), 'press wasn\'t created. Start MySQL first.'));
    assert.equal(await page.$eval('#jobBox .banner', b => b.className), 'banner warn');
    assert.equal(await page.locator('#newSiteDlg img, #jobBox img').count(), 0);
    assert.equal((await term(page))[1][1], '$ echo <img src=x onerror=alert(1)>');
    await page.click('#nsBack');
    assert.equal(await page.isVisible('#nsForm'), true);
    assert.equal(await page.inputValue('#nsName'), 'press');
    assert.deepEqual(await page.$$eval('#nsKinds .nskind.on', bs => bs.map(b => b.dataset.kind)), ['wordpress']);

    // "Open and finish setup" for the kinds that finish their set-up in the browser.
    await page.click('#nsCreate');
    job.finish('http://press.localhost');
    await eventually(async () => assert.deepEqual(await visibleButtons(page), ['Close', 'Open and finish setup']));
  });
});

test('a blank site from the dialog through the real newsite endpoint', async () => {
  await withSites({}, async ({panel, page, reqs, htdocs}) => {
    await page.click('#newSiteBtn');
    await page.click('#nsKinds [data-kind=blank]');
    await page.fill('#nsName', 'Real-Blank');
    await page.click('#nsCreate');
    const url = 'http://real-blank.localhost:' + panel.conf.apachePort + '/';
    await eventually(async () => assert.equal(await page.textContent('#nsTitle'), 'Real-Blank is ready'));
    assert.deepEqual((await term(page)).slice(-2), [['', ' '], ['good', '✔ Real-Blank is ready: ' + url]]);
    assert.ok(fs.existsSync(path.join(htdocs, 'Real-Blank/index.php')));
    await eventually(async () => assert.equal(await rowOf(page, 'Real-Blank').count(), 1));
    await eventually(async () => assert.equal(await page.textContent('#jobBox'), 'Real-Blank is ready.Open it'));
    assert.deepEqual(reqs.filter(r => r.path === 'newsite' && r.method === 'POST').map(r => r.body), [{kind: 'blank', name: 'Real-Blank', source: ''}]);
    await page.click('#nsOpen');
    await eventually(() => assert.deepEqual(panel.opened(), [url]));
  });
});
