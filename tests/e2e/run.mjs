// End-to-end scenarios of the web calendar, one per run:
//   node run.mjs <scenario>
// A person's way through the login page, in Chromium, to the page that
// lighttpd, the gateway and the web agent give back. Each run saves a
// screenshot of that page under TALLRO_E2E_OUT and prints its path.
//
// Environment (set by CTest): TALLRO_SOURCE_DIR, TALLRO_BUILD_DIR (whose
// installation-programs names the programs), TALLRO_E2E_OUT.
//
// Exit status 0 passed, 1 failed, 77 skipped (the reason is printed).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import {
  CHROMIUM, PAGE_LIMIT, Service, connects, openBrowser, outsideAddresses, rawGet,
} from './harness.mjs';

const SKIP = 77;
// The whole run, service and browser included: a scenario took 60 to 150 s on
// 8 cores that other builds loaded (a load average of 25), four browsers at
// once; a run still going after four times that has hung. CTest's own limit
// for it (tests/CMakeLists.txt) leaves a minute more for the stop.
const RUN_LIMIT = 600000;

// Fills the login form as a person would and sends it.
async function logIn(page, service, { login, password, host }) {
  await page.goto(service.url);
  assert.equal(await page.title(), 'Tallyra Dovecal: Login');
  await page.fill('input[name=un]', login);
  await page.fill('input[name=pw]', password);
  if (host !== undefined) await page.fill('input[name=hn]', host);
  const [response] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  return response;
}

// Logs a demo user in (with the password the installation gave him, unless
// another is given) and waits for his weekly view to show `shows`, the
// demo's Standup unless said otherwise.
async function logInToWeek(page, service, login, { password, shows = 'Standup' } = {}) {
  const response = await logIn(page, service,
                               { login, password: password ?? service.passwords()[login] });
  await page.getByText(shows).first().waitFor({ timeout: PAGE_LIMIT });
  return response;
}

// Every image of the page, its background included, comes from the server
// and decodes: the pages name only images the installation has. Each image
// and image button says what it is; only the spacer beside the item marks and
// a heading's picture beside its own words (the help page) say nothing.
async function expectImagesShown(page) {
  const unlabelled = await page.evaluate(() =>
    [...document.querySelectorAll('img, input[type=image]')]
      .filter((element) => !element.hasAttribute('alt') ||
              (!element.alt && !element.src.endsWith('/blankrecur.gif') &&
               !(element.tagName === 'IMG' && element.closest('h2')?.textContent.trim())))
      .map((element) => element.outerHTML));
  assert.deepEqual(unlabelled, [], 'images without a label');
  assert.ok(await page.evaluate(() => document.documentElement.lang), 'the page says its language');
  const failed = await page.evaluate(async () => {
    const sources = new Set(
      [...document.querySelectorAll('img, input[type=image]')].map((element) => element.src));
    const background = document.body.getAttribute('background');
    if (background) sources.add(new URL(background, document.baseURI).href);
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth > 0 ? null : src);
      img.onerror = () => resolve(src);
      img.src = src;
    });
    return (await Promise.all([...sources].map(load))).filter((src) => src !== null);
  });
  assert.deepEqual(failed, [], `images not shown: ${failed.join(', ')}`);
}

// lighttpd, webtalyd and tallrod answer on loopback only: the configuration
// binds lighttpd to 127.0.0.1 alone, and none of the three ports takes a
// connection at this machine's other addresses.
async function expectLoopbackOnly(service) {
  const conf = fs.readFileSync(path.join(service.tree, 'log/lighttpd.conf'), 'utf8');
  assert.deepEqual(conf.match(/^\s*(server\.bind|server\.use-ipv6|\$SERVER\["socket"\]).*$/gm),
                   ['server.bind = "127.0.0.1"']);
  const ports = [Number(new URL(service.url).port), 3726 + service.offset, 3751 + service.offset];
  for (const port of ports) assert.equal(await connects('127.0.0.1', port), true, `port ${port}`);
  for (const address of outsideAddresses()) {
    for (const port of ports) {
      assert.equal(await connects(address, port), false, `${address}:${port} takes connections`);
    }
  }
}

async function bodyText(page) {
  return page.evaluate(() => document.body.innerText);
}

// Follows a link of the calendar's toolbar by its page key (fd, sc, ...).
async function openFromToolbar(page, key) {
  await Promise.all([page.waitForNavigation(), page.click(`a[href*="?${key}="]`)]);
}

// Presses a submit or image button of the page's form by its name.
async function press(page, name, options = {}) {
  await Promise.all([page.waitForNavigation(),
                     page.click(`input[name="${name}"]:not([type=hidden]):not([hidden])`, options)]);
}

// The chosen option's text of each named select list.
async function chosen(page, names) {
  return page.evaluate((fields) => fields.map((name) => {
    const list = document.querySelector(`select[name="${name}"]`);
    return list ? list.options[list.selectedIndex].text : null;
  }), names);
}

// Presses Tab from the top of the page until the control of that role and
// accessible name has the focus; fails when it is never reached.
async function tabTo(page, role, name) {
  const control = page.getByRole(role, { name, exact: true });
  assert.equal(await control.count(), 1, `one ${role} named ${name}`);
  await page.evaluate(() => document.activeElement?.blur());
  for (let step = 0; step < 200; ++step) {
    await page.keyboard.press('Tab');
    if (await control.evaluate((element) => element === document.activeElement)) return;
  }
  assert.fail(`the ${role} ${name} is not reached with the Tab key`);
}

// The controls a person reaches with the keyboard that have no name in
// Chromium's accessibility tree (what a screen reader says), each as its role
// and the start of its markup; and the ids the page gives more than once,
// which would tie a label to the wrong control.
const NAMED_ROLES = new Set(['textbox', 'combobox', 'radio', 'checkbox', 'button', 'link',
                             'listbox']);
async function unnamedControls(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const unnamed = [];
    for (const node of nodes) {
      if (node.ignored || !NAMED_ROLES.has(node.role?.value) || (node.name?.value ?? '').trim()) {
        continue;
      }
      const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: node.backendDOMNodeId });
      const { result } = await cdp.send('Runtime.callFunctionOn', {
        objectId: object.objectId, returnByValue: true,
        functionDeclaration: 'function () { return this.outerHTML.slice(0, 80); }',
      });
      unnamed.push(`${node.role.value}: ${result.value}`);
    }
    const twice = await page.evaluate(() => {
      const ids = [...document.querySelectorAll('[id]')].map((element) => element.id);
      return ids.filter((id, i) => ids.indexOf(id) !== i);
    });
    return { unnamed, twice };
  } finally {
    await cdp.detach();
  }
}

async function expectControlsNamed(page, what) {
  const { unnamed, twice } = await unnamedControls(page);
  assert.deepEqual(unnamed, [], `${what}: controls without a name`);
  assert.deepEqual(twice, [], `${what}: ids given twice`);
}

// Opens the editor for a new meeting from the weekly view's New Meeting button,
// and types its title and its start and end clocks ([hour, minute, am or pm]
// each, see setClocks) when given.
async function openNewMeeting(page, title, clocks) {
  await Promise.all([page.waitForNavigation(), page.click('a:has(img[src$="meeting2.gif"])')]);
  assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
  assert.equal(await page.inputValue('input[name=etl]'), '');
  if (title !== undefined) await page.fill('input[name=etl]', title);
  if (clocks !== undefined) await setClocks(page, ...clocks);
}

// Presses the editor's OK, as the page offers it: a new item's add, or a
// stored one's change (the editor opened on a meeting saved from it).
async function pressOk(page) {
  const modify = await page.locator('input[name=Mev]:not([type=hidden])').count() > 0;
  await press(page, modify ? 'Mev' : 'Aev');
}

// The question Back + OK of a new meeting's saved editor asks: Chromium
// fetches the editor again, a new form the agent cannot tell from New Meeting
// followed anew, so it names the meeting saved from the page and adds nothing
// unless its button is pressed.
async function expectAskedAboutSaved(page, title) {
  const told = await bodyText(page);
  assert.ok(told.includes(`\u201c${title}\u201d, `) &&
            told.includes('was saved from the page this form was opened from'), told);
  assert.doesNotMatch(told, /again/);
  assert.equal(await page.getByRole('button', { name: 'Add as a New Meeting', exact: true }).count(),
               1);
}

// Sends a form's fields again as the browser sent them (what the reload of
// the page a save led to, or its "Confirm Form Resubmission", sends).
async function resend(page, sent) {
  await Promise.all([page.waitForNavigation(), page.evaluate(({ url, body }) => {
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = url;
    for (const [name, value] of new URLSearchParams(body)) {
      const input = document.createElement('input');
      input.type = 'hidden';
      input.name = name;
      input.value = value;
      form.append(input);
    }
    document.body.append(form);
    form.submit();
  }, sent)]);
}

// The meeting's date moved on by `days` in the editor (start and end).
async function moveDays(page, days) {
  const months = await page.$$eval('select[name=stm] option', (options) =>
    options.map((option) => option.textContent.trim()));
  for (const [month, day, year] of [['stm', 'std', 'sty'], ['etm', 'etd', 'ety']]) {
    const [m, d, y] = await chosen(page, [month, day, year]);
    const date = new Date(Date.UTC(Number(y), months.indexOf(m), Number(d) + days));
    await page.selectOption(`select[name=${month}]`, { label: months[date.getUTCMonth()] });
    await page.selectOption(`select[name=${day}]`, { label: String(date.getUTCDate()) });
    await page.selectOption(`select[name=${year}]`, { label: String(date.getUTCFullYear()) });
  }
}

// Clicks the editor's tab at the given place of its bar (a button a tab).
async function openTab(page, index, title) {
  await press(page, `jmp${index}`, { position: { x: 60, y: 10 } });
  assert.equal(await page.title(), `Tallyra Dovecal: ${title}`);
}

// Sets the editor's start and end clocks, each [hour, minute, am or pm].
async function setClocks(page, start, end) {
  const fields = [['shr', start[0]], ['smn', start[1]], ['sap', start[2]],
                  ['ehr', end[0]], ['emn', end[1]], ['eap', end[2]]];
  for (const [name, label] of fields) await page.selectOption(`select[name=${name}]`, { label });
}

// Opens the calendar view's item of that title in the editor.
async function openItem(page, title) {
  await page.getByText(title).first().waitFor({ timeout: PAGE_LIMIT });
  await Promise.all([page.waitForNavigation(), page.getByText(title).first().click()]);
  assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
  assert.equal(await page.inputValue('input[name=etl]'), title);
}

// The items of the calendar view with that title.
async function itemCount(page, title) {
  return page.evaluate((text) => [...document.querySelectorAll('a')]
    .filter((link) => link.textContent.trim().endsWith(text)).length, title);
}

// Walks the calendar view on a day at a time, at most a week, until the text shows.
async function dayForwardUntil(page, text) {
  for (let step = 0; step < 7; ++step) {
    if (await page.getByText(text).count() > 0) return;
    await Promise.all([page.waitForNavigation(), page.click('a:has(img[src$="todayr.gif"])')]);
  }
  await page.getByText(text).first().waitFor({ timeout: PAGE_LIMIT });
}

// A page no cache keeps (its links carry the session) and no other site
// frames; the login page, with no session, is only kept from frames.
function expectNotFramed(response, { kept = false } = {}) {
  const headers = response.headers();
  assert.equal(headers['content-security-policy'], "frame-ancestors 'none'",
               `${response.url()} may be framed`);
  if (!kept) {
    assert.equal(headers['cache-control'], 'no-store', `${response.url()} may be kept`);
  }
}

const scenarios = {
  // No web agent runs: the gateway's own page says so, in its title too, with
  // a status the web server's log shows, and leads back to the login page.
  // The gateway's allow-list beside it is not served.
  'stopped-agent': {
    agent: false,
    async run(page, service) {
      const { alice } = service.passwords();
      const response = await logIn(page, service, { login: 'alice', password: alice });
      await page.getByText('An error occurred processing your request:')
        .waitFor({ timeout: PAGE_LIMIT });
      assert.equal(response.status(), 503);
      expectNotFramed(response);
      assert.equal(await page.title(),
                   'Web Tallyra: Cannot connect to Tallyra web agent on host localhost');
      assert.match(await bodyText(page), /Cannot connect to Tallyra web agent on host localhost/);
      await expectImagesShown(page);
      const shot = await screenshot(page, 'stopped-agent');
      const allow = await page.request.get(new URL('/cgi-bin/webtaly.allow', service.url).href);
      assert.equal(allow.status(), 403, 'the allow-list must not be served');
      // Nor under another spelling of its path, nor the program itself as a file.
      const port = Number(new URL(service.url).port);
      for (const target of ['/cgi-bin/webtaly%2eallow', '/cgi-bin//webtaly.allow',
                            '/cgi-bin/./webtaly.allow', '/icons/../cgi-bin/webtaly.allow',
                            '/cgi-bin/webtaly.cgi/../webtaly.allow', '/cgi-bin/%77ebtaly.allow',
                            '/cgi-bin/webtaly.allow%00.cgi', '/cgi-bin/webtaly.cgi/x.cgi',
                            '/icons/../../cgi-bin/webtaly.allow', '/tmp/../../db/users',
                            '/../db/users', '/%2e%2e/db/users']) {
        const answer = await rawGet(port, target);
        assert.ok([400, 403, 404].includes(answer.status),
                  `${target} answered ${answer.status}: ${answer.body.slice(0, 200)}`);
        // The web server's own refusals are framed and kept no more than the
        // pages, a request its parser refuses (400) too.
        assert.deepEqual(answer.headers['content-security-policy'], ["frame-ancestors 'none'"],
                         `${target} may be framed`);
        if (target.startsWith('/cgi-bin/')) {
          assert.deepEqual(answer.headers['cache-control'], ['no-store'], `${target} may be kept`);
        }
      }
      await Promise.all([page.waitForNavigation(), page.click('a[href="/login.html"]')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Login');
      return shot;
    },
  },
  // A link kept from an older session (its token forged here) ends on the
  // error page, which says what went wrong in its title and leads back to
  // the login page; alice logs in again from there.
  'error-login-again': {
    agent: true,
    async run(page, service) {
      const { alice } = service.passwords();
      const failed = [];
      page.on('response', (response) => {
        if (response.status() >= 400) failed.push(`${response.status()} ${response.url()}`);
      });
      await logInToWeek(page, service, 'alice');
      const link = new URL(await page.locator('a[href*="?cw="]').first().getAttribute('href'),
                           page.url());
      assert.ok(link.searchParams.get('epw'), 'the links carry the session token');
      link.searchParams.set('epw', 't1.forged');
      await page.goto(link.href);
      await page.getByText('An error occurred processing your request:')
        .waitFor({ timeout: PAGE_LIMIT });
      assert.equal(await page.title(), 'Tallyra Dovecal: Password mis-match.');
      assert.match(await bodyText(page), /Password mis-match\./);
      assert.doesNotMatch(await bodyText(page), /Standup/);
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');
      await expectImagesShown(page);
      const shot = await screenshot(page, 'error-login-again');
      // The way back is a link a screen reader names too.
      await Promise.all([page.waitForNavigation(),
                         page.getByRole('link', { name: 'Log In Again' }).click()]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Login');
      assert.equal(new URL(page.url()).pathname, '/login.html');
      await page.fill('input[name=un]', 'alice');
      await page.fill('input[name=pw]', alice);
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
      await page.getByText('Standup').first().waitFor({ timeout: PAGE_LIMIT });
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await expectImagesShown(page);
      await screenshot(page, 'error-login-again-weekly');
      // The pages' icon is served: no page asks for one that is not there.
      const icon = await page.request.get(new URL('/icons/tallro/favicon.png', service.url).href);
      assert.equal(icon.status(), 200);
      assert.equal(icon.headers()['content-type'], 'image/png');
      assert.deepEqual(failed, [], 'requests that failed');
      return shot;
    },
  },
  // The login page leads to alice's weekly view with the demo's meetings, on
  // an installation laid out twice and served on loopback only.
  'login-weekly': {
    agent: true,
    installs: 2,
    async run(page, service) {
      await expectLoopbackOnly(service);
      const { alice } = service.passwords();
      expectNotFramed(await page.request.get(service.url), { kept: true });
      const response = await logInToWeek(page, service, 'alice');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      expectNotFramed(response);
      const text = await bodyText(page);
      assert.match(text, /Team lunch/);
      assert.doesNotMatch(text, /Customer call/, 'a meeting alice is not invited to');
      assert.equal(text.includes(alice), false, 'the password must not appear on the page');
      await expectImagesShown(page);
      return screenshot(page, 'login-weekly');
    },
  },
  // The pages go compressed to a browser that takes it, through lighttpd and
  // the gateway; a request that does not say so gets the plain page.
  'compressed-pages': {
    agent: true,
    async run(page, service) {
      const response = await logInToWeek(page, service, 'alice');
      assert.ok(['gzip', 'deflate'].includes(response.headers()['content-encoding']),
                `the browser's page came as ${response.headers()['content-encoding']}`);
      const link = new URL(await page.locator('a[href*="?cw="]').first().getAttribute('href'),
                           page.url());
      const port = Number(new URL(service.url).port);
      const target = link.pathname + link.search;
      const packed = await rawGet(port, target, ['Accept-Encoding: gzip']);
      assert.equal(packed.status, 200);
      assert.deepEqual(packed.headers['content-encoding'], ['gzip']);
      assert.match((packed.headers.vary ?? []).join(','), /Accept-Encoding/);
      assert.deepEqual(packed.headers['cache-control'], ['no-store']);
      const html = zlib.gunzipSync(packed.bytes).toString();
      assert.match(html, /Schedule for the week of/);
      assert.match(html, /Standup/);
      assert.ok(packed.bytes.length * 5 < html.length,
                `${packed.bytes.length} bytes sent for a page of ${html.length}`);
      const plain = await rawGet(port, target);
      assert.equal(plain.status, 200);
      assert.equal(plain.headers['content-encoding'], undefined);
      assert.match(plain.body, /Schedule for the week of/);
      assert.match(plain.body, /<\/html>\s*$/);
      // A coding weighed 0 is one the browser refuses: never sent.
      for (const [offered, sent] of [['gzip;q=0', undefined], ['gzip; Q=0.0, deflate', 'deflate'],
                                     ['deflate;q=0', undefined], ['deflate;q=0, gzip', 'gzip'],
                                     ['x-gzip;q=0, deflate;q=0', undefined],
                                     ['gzip;q=0.5, deflate;q=0', 'gzip']]) {
        const answer = await rawGet(port, target, [`Accept-Encoding: ${offered}`]);
        assert.equal(answer.status, 200);
        assert.deepEqual(answer.headers['content-encoding'], sent && [sent], offered);
        const text = sent === 'gzip' ? zlib.gunzipSync(answer.bytes).toString()
          : sent === 'deflate' ? zlib.inflateSync(answer.bytes).toString() : answer.body;
        assert.match(text, /Schedule for the week of/, offered);
      }
      // The login page too.
      const login = await rawGet(port, '/', ['Accept-Encoding: gzip']);
      assert.deepEqual(login.headers['content-encoding'], ['gzip']);
      assert.match(zlib.gunzipSync(login.bytes).toString(), /Tallyra Dovecal: Login/);
      return screenshot(page, 'compressed-pages');
    },
  },
  'wrong-password': {
    agent: true,
    async run(page, service) {
      const { alice } = service.passwords();
      await logIn(page, service, { login: 'alice', password: `${alice}x` });
      await page.getByText('Password mis-match.').waitFor({ timeout: PAGE_LIMIT });
      assert.doesNotMatch(await bodyText(page), /Standup/);
      await expectImagesShown(page);
      return screenshot(page, 'wrong-password');
    },
  },
  // A server the site does not list is not reached, whatever the query says.
  'unknown-host': {
    agent: true,
    async run(page, service) {
      const { alice } = service.passwords();
      await logIn(page, service, { login: 'alice', password: alice, host: 'nosuchhost' });
      await page.getByText("Couldn't find a Tallyra server", { exact: false })
        .waitFor({ timeout: PAGE_LIMIT });
      assert.match(await bodyText(page), /nosuchhost/);
      assert.doesNotMatch(await bodyText(page), /Standup/);
      await expectImagesShown(page);
      return screenshot(page, 'unknown-host');
    },
  },
  // alice answers dave's invitation from her In Box: ticked as seen and sent
  // with OK, it leaves the In Box and waits for her no more in her week.
  'inbox-answer': {
    agent: true,
    async run(page, service) {
      const { alice } = service.passwords();
      await logInToWeek(page, service, 'alice');
      await Promise.all([page.waitForNavigation(), page.click('a[href*="?ib="]')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: In Box');
      assert.match(await bodyText(page), /In Box for/);
      const rows = page.locator('tr', { hasText: 'Team lunch' }).locator('input[name=ibt]');
      assert.ok(await rows.count() > 0, 'the invitation is listed with its seen box');
      await screenshot(page, 'inbox-before');
      for (const box of await rows.all()) await box.check();
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=OK]')]);
      assert.match(await page.title(), /Calendar/);
      await Promise.all([page.waitForNavigation(), page.click('a[href*="?ib="]')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: In Box');
      assert.doesNotMatch(await bodyText(page), /Team lunch/, 'the answered invitation is gone');
      assert.equal((await bodyText(page)).includes(alice), false);
      await expectImagesShown(page);
      return screenshot(page, 'inbox-answer');
    },
  },
  // alice browses the meeting room's calendar, acts for carol, who names her
  // as agent, and is refused for bob, whom the Proxy page does not offer.
  'browse-proxy': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await Promise.all([page.waitForNavigation(), page.click('a[href*="?bw="]')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Browse');
      await page.selectOption('select[name=bun]', { label: 'Meeting Room 1' });
      await screenshot(page, 'browse-page');
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=OK]')]);
      // bob's booking of the room, which alice is not invited to, shows as
      // private: its owner and invitees alone read it.
      await page.getByText('(private)').first().waitFor({ timeout: PAGE_LIMIT });
      assert.match(await bodyText(page), /Meeting Room 1/);
      assert.doesNotMatch(await bodyText(page), /Design review/);
      await screenshot(page, 'browse-room');

      await Promise.all([page.waitForNavigation(), page.click('a[href*="?px="]')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Proxy');
      const offered = (await page.locator('select[name=pun] option').allTextContents())
        .map((label) => label.trim());
      assert.ok(offered.includes('Carol Clark'), `offered: ${offered}`);
      assert.ok(offered.includes('Alice Adams'), `offered: ${offered}`);
      assert.ok(!offered.includes('Bob Brown'), `offered: ${offered}`);
      await page.selectOption('select[name=pun]', { label: 'Carol Clark' });
      await screenshot(page, 'proxy-page');
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=OK]')]);
      await page.getByText('Customer call').first().waitFor({ timeout: PAGE_LIMIT });
      assert.match(await bodyText(page), /Carol Clark/);
      await screenshot(page, 'proxy-carol');

      // A link made by hand for bob is refused with a message.
      const crafted = new URL(page.url());
      const link = await page.locator('a[href*="?cw="]').first().getAttribute('href');
      const target = new URL(link, crafted);
      target.searchParams.set('pun', 'bob');
      await page.goto(target.href);
      await page.getByText('You are not an agent of', { exact: false })
        .waitFor({ timeout: PAGE_LIMIT });
      assert.doesNotMatch(await bodyText(page), /Design review|Customer call/);
      await expectImagesShown(page);
      return screenshot(page, 'proxy-refused');
    },
  },
  // alice finds her Standup meetings from today on and opens one of them.
  'find-item': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await openFromToolbar(page, 'fd');
      await page.getByText('Find Calendar Items').waitFor({ timeout: PAGE_LIMIT });
      assert.equal(await page.isChecked('input[name=fty][value="1"]'), true);
      await page.fill('input[name=fds]', 'standup');
      await press(page, 'fd:dofind');
      await page.getByText('Calendar Items Found:').waitFor({ timeout: PAGE_LIMIT });
      const lines = await page.$$eval('select[name=fsl] option', (options) =>
        options.map((option) => option.text.trim()).filter((text) => text !== ''));
      // The demo has a Standup on each of the three days after today, and today.
      assert.equal(lines.length, 4, lines.join(' | '));
      lines.forEach((line, i) => {
        assert.match(line, new RegExp(`^${i + 1}\\. Standup on \\d+/\\d+/\\d\\d$`));
      });
      assert.equal(await page.inputValue('input[name=fds]'), 'standup');
      await expectImagesShown(page);
      const shot = await screenshot(page, 'find-item');
      // The second line chosen, the view button opens that item's Title tab.
      await page.selectOption('select[name=fsl]', { index: 1 });
      await press(page, 'jmp');
      assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
      await screenshot(page, 'find-item-opened');
      return shot;
    },
  },
  // alice moves the start of her working day to 9:10 and keeps it.
  'working-hours': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await openFromToolbar(page, 'sc');
      await page.getByText('Workday Start Time:').waitFor({ timeout: PAGE_LIMIT });
      assert.deepEqual(await chosen(page, ['ssh', 'ssm', 'ssP', 'seh', 'sem', 'seP']),
                       ['8', '00', 'am', '5', '00', 'pm']);
      await page.selectOption('select[name=ssh]', '9');
      await page.selectOption('select[name=ssm]', '30');
      await page.selectOption('select[name=seh]', '6');
      await press(page, 'Msp');
      await page.getByText('Standup').first().waitFor({ timeout: PAGE_LIMIT });
      await openFromToolbar(page, 'sc');
      await page.getByText('Workday Start Time:').waitFor({ timeout: PAGE_LIMIT });
      assert.deepEqual(await chosen(page, ['ssh', 'ssm', 'ssP', 'seh', 'sem', 'seP']),
                       ['9', '30', 'am', '6', '00', 'pm']);
      // Saved once more without a change, the hours stay as they are.
      await press(page, 'Msp');
      await page.getByText('Standup').first().waitFor({ timeout: PAGE_LIMIT });
      await openFromToolbar(page, 'sc');
      await page.getByText('Workday Start Time:').waitFor({ timeout: PAGE_LIMIT });
      assert.deepEqual(await chosen(page, ['ssh', 'ssm', 'ssP', 'seh', 'sem', 'seP']),
                       ['9', '30', 'am', '6', '00', 'pm']);
      await expectImagesShown(page);
      return screenshot(page, 'working-hours');
    },
  },
  // alice changes her password in the three steps of the Password tab, logs
  // in again with the new one, and the old one is refused.
  'password-change': {
    agent: true,
    async run(page, service) {
      const { alice } = service.passwords();
      const fresh = 'a new one, 2 words';
      await logInToWeek(page, service, 'alice');
      await openFromToolbar(page, 'sc');
      await page.getByText('Workday Start Time:').waitFor({ timeout: PAGE_LIMIT });
      await press(page, 'jmp1');
      await page.getByText('verify your old password').waitFor({ timeout: PAGE_LIMIT });
      await page.fill('input[name=opw]', alice);
      await press(page, 'Cp1');
      await page.getByText('enter your new password.').waitFor({ timeout: PAGE_LIMIT });
      assert.equal(await page.inputValue('input[name=npw]'), '');
      await page.fill('input[name=npw]', fresh);
      await press(page, 'Cp2');
      await page.getByText('enter your new password again to verify.')
        .waitFor({ timeout: PAGE_LIMIT });
      await expectImagesShown(page);
      const shot = await screenshot(page, 'password-change');
      const form = await page.content();
      assert.equal(form.includes(alice), false, 'the old password must not be in the page');
      assert.equal(form.includes(fresh), false, 'the new password must not be in the page');
      await page.fill('input[name=vpw]', fresh);
      await press(page, 'Cp3');
      await page.getByText('Standup').first().waitFor({ timeout: PAGE_LIMIT });

      await logIn(page, service, { login: 'alice', password: alice });
      await page.getByText('Password mis-match.').waitFor({ timeout: PAGE_LIMIT });
      await logInToWeek(page, service, 'alice', { password: fresh });
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      return shot;
    },
  },
  // A user added to the users file of a running installation (served with
  // --first-login): once the server has read the file again (kill -HUP), erin
  // logs in without a password, is sent to the Password page, sets one in its
  // two steps and then logs in with it to his weekly view. Nobody else's
  // password opens on that way.
  'new-user': {
    agent: true,
    firstLogin: true,
    async run(page, service) {
      const fresh = 'erin sets, 1 of his own';
      fs.appendFileSync(path.join(service.tree, 'db/users'), 'erin,erin,,Erin Evans\n');
      process.kill(Number(fs.readFileSync(path.join(service.tree, 'log/tallrod.pid'), 'utf8')),
                    'SIGHUP');
      // The server reads the file once it has taken the signal.
      const welcome = page.getByText("Since you've never logged in before");
      for (let tries = 0; ; ++tries) {
        await logIn(page, service, { login: 'erin', password: '' });
        if (await welcome.count() > 0) break;
        assert.ok(tries < 40, `erin is not let in to set his password: ${await bodyText(page)}`);
        await page.waitForTimeout(250);
      }
      await press(page, 'PW');
      await page.getByText('Enter your new password.').waitFor({ timeout: PAGE_LIMIT });
      // Typed and sent with Enter, as a newcomer would.
      await page.fill('input[name=npw]', fresh);
      await Promise.all([page.waitForNavigation(), page.press('input[name=npw]', 'Enter')]);
      await page.getByText('Enter your new password again to verify.')
        .waitFor({ timeout: PAGE_LIMIT });
      await page.fill('input[name=vpw]', fresh);
      await Promise.all([page.waitForNavigation(), page.press('input[name=vpw]', 'Enter')]);
      // Set: no way around it any more, and the password opens his week.
      await logIn(page, service, { login: 'erin', password: '' });
      await page.getByText('No password information.').waitFor({ timeout: PAGE_LIMIT });
      await logInToWeek(page, service, 'erin', { password: fresh, shows: 'Erin Evans' });
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await expectImagesShown(page);
      const shot = await screenshot(page, 'new-user');
      // A user of the demo keeps his password: the first-login way is not his.
      await logIn(page, service, { login: 'bob', password: '' });
      await page.getByText('No password information.').waitFor({ timeout: PAGE_LIMIT });
      return shot;
    },
  },
  // From the weekly view into the item editor: the Title tab of a meeting,
  // the Participants tab through the tab bar, the fixture's meeting room
  // (the one user not invited yet) put on the list with the add arrow, and
  // back to the Title tab with the title and the new participant kept.
  'editor-tabs': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await Promise.all([page.waitForNavigation(), page.getByText('Standup').first().click()]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
      assert.equal(await page.inputValue('input[name=etl]'), 'Standup');
      assert.match(await bodyText(page), /Originator:\s+Alice Adams/);
      await expectImagesShown(page);
      await screenshot(page, 'editor-title');

      // The second tab of the bar, clicked.
      await Promise.all([page.waitForNavigation(),
                         page.click('input[name=jmp1]', { position: { x: 66, y: 10 } })]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Participants');
      assert.match(await bodyText(page), /Participants:/);
      // The directory marks each user A (available) or U (busy) at the meeting's time.
      const directory = await page.$$eval('select[name=au] option', (options) =>
        options.map((option) => option.textContent.trim()));
      const room = directory.find((label) => /^[AU]--Meeting Room 1$/.test(label));
      assert.ok(room, `directory: ${directory.join(', ')}`);
      await page.selectOption('select[name=au]', { label: room });
      await Promise.all([page.waitForNavigation(), page.click('input[name=add]')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Participants');
      const listed = await page.$$eval('select[name=su] option', (options) =>
        options.map((option) => option.textContent.trim()));
      assert.ok(listed.includes('Meeting Room 1'), `participants: ${listed.join(', ')}`);
      await expectImagesShown(page);
      const shot = await screenshot(page, 'editor-participants');

      await Promise.all([page.waitForNavigation(),
                         page.click('input[name=jmp0]', { position: { x: 60, y: 10 } })]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
      assert.equal(await page.inputValue('input[name=etl]'), 'Standup');
      const hidden = await page.$$eval('input[name=hau]', (fields) => fields.map((f) => f.value));
      assert.deepEqual(hidden, ['Meeting Room 1']);
      return shot;
    },
  },
  // Without a mouse: each tab of the editor's bar is a button named by its
  // label, reached with the Tab key and opened with Enter, the Title tab again
  // last. The bar still looks as one, the open tab marked.
  'editor-keyboard': {
    agent: true,
    async run(page, service) {
      const { alice } = service.passwords();
      await logIn(page, service, { login: 'alice', password: alice });
      await openItem(page, 'Standup');
      const tabs = [['Participants', 'Participants'], ['Notes', 'Notes'],
                    ['Recurring', 'Recurring'], ['Permission', 'Permission'],
                    ['Title', 'Title Tab']];
      let shot = null;
      for (const [label, title] of tabs) {
        for (const [name] of tabs) {
          assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
        }
        // From the top of the page, as far as the tab's button.
        await page.evaluate(() => document.activeElement?.blur());
        let reached = false;
        for (let step = 0; step < 200 && !reached; ++step) {
          await page.keyboard.press('Tab');
          reached = await page.evaluate((name) => document.activeElement?.tagName === 'INPUT' &&
            document.activeElement.type === 'image' && document.activeElement.alt === name,
          label);
        }
        assert.ok(reached, `the ${label} tab is not reached with the Tab key`);
        if (label === 'Permission') shot = await screenshot(page, 'editor-keyboard-focus');
        await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
        assert.equal(await page.title(), `Tallyra Dovecal: ${title}`);
        const current = await page.$$eval('input[aria-current=page]', (inputs) =>
          inputs.map((input) => input.alt));
        assert.deepEqual(current, [label]);
      }
      assert.equal(await page.inputValue('input[name=etl]'), 'Standup');
      await expectImagesShown(page);
      return shot;
    },
  },
  // Without a mouse: the Security page's two tabs are buttons named by their
  // labels, each reached with the Tab key and opened with Enter; on the Find
  // page the kind of item is chosen with the arrow keys, Enter finds, and the
  // item chosen in the list opens with the View Item button.
  'dialog-keyboard': {
    agent: true,
    async run(page, service) {
      const { alice } = service.passwords();
      await logInToWeek(page, service, 'alice');
      await openFromToolbar(page, 'sc');
      await page.getByText('Workday Start Time:').waitFor({ timeout: PAGE_LIMIT });
      await tabTo(page, 'button', 'Password');
      const shot = await screenshot(page, 'dialog-keyboard-security');
      await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
      await page.getByText('verify your old password').waitFor({ timeout: PAGE_LIMIT });
      assert.deepEqual(await page.$$eval('input[aria-current=page]', (tabs) => tabs.map((t) => t.alt)),
                       ['Password']);
      // Enter in the password field takes the step, as its button does.
      await tabTo(page, 'textbox', 'Password:');
      await page.keyboard.type(alice);
      await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
      await page.getByText('enter your new password.').waitFor({ timeout: PAGE_LIMIT });
      await tabTo(page, 'button', 'Permissions');
      await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
      await page.getByText('Workday Start Time:').waitFor({ timeout: PAGE_LIMIT });
      assert.deepEqual(await page.$$eval('input[aria-current=page]', (tabs) => tabs.map((t) => t.alt)),
                       ['Permissions']);
      await expectImagesShown(page);

      await Promise.all([page.waitForNavigation(), page.click('input[name^=CNL]')]);
      await openFromToolbar(page, 'fd');
      await page.getByText('Find Calendar Items').waitFor({ timeout: PAGE_LIMIT });
      await tabTo(page, 'radio', 'Meetings');
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.getByRole('radio', { name: 'Tasks', exact: true }).isChecked(), true);
      await page.keyboard.press('ArrowLeft');
      assert.equal(await page.getByRole('radio', { name: 'Meetings', exact: true }).isChecked(),
                   true);
      await tabTo(page, 'textbox', 'Title:');
      await page.keyboard.type('standup');
      await tabTo(page, 'button', 'OK');
      await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
      await page.getByText('Calendar Items Found:').waitFor({ timeout: PAGE_LIMIT });
      // Enter in the title finds again, with the results shown.
      await tabTo(page, 'textbox', 'Title:');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('Standup');
      await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Find');
      assert.equal(await page.inputValue('input[name=fds]'), 'Standup');
      await page.getByText('Calendar Items Found:').waitFor({ timeout: PAGE_LIMIT });
      await tabTo(page, 'listbox', 'Calendar Items Found:');
      await page.keyboard.press('ArrowDown');
      await tabTo(page, 'button', 'View Item');
      await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
      assert.equal(await page.inputValue('input[name=etl]'), 'Standup');
      return shot;
    },
  },
  // Enter in a text box of the editor's tabs sends nothing: the form's first
  // button is the Title tab, and opening a tab so drops a note typed and not
  // yet added. The note typed before Enter is still there and is added.
  'editor-enter': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await openItem(page, 'Standup');
      const fields = [[0, 'Title Tab', 'input[name=etl]'], [2, 'Notes', 'input[name=atl]']];
      for (const [tab, title, field] of fields) {
        await openTab(page, tab, title);
        if (tab === 2) {
          await page.fill('input[name=atl]', 'Agenda');
          await page.fill('textarea[name=abd]', 'Bring the figures');
        }
        // The submit event comes at once with the key, before any request:
        // kept from sending, it says which button Enter pressed.
        await page.evaluate(() => {
          window.enterSent = null;
          window.keepForm = (event) => {
            window.enterSent = event.submitter?.name ?? '(none)';
            event.preventDefault();
          };
          document.forms[0].addEventListener('submit', window.keepForm);
        });
        await page.focus(field);
        await page.keyboard.press('Enter');
        assert.equal(await page.evaluate(() => {
          document.forms[0].removeEventListener('submit', window.keepForm);
          return window.enterSent;
        }), null, `Enter in ${field} sent`);
        assert.equal(await page.title(), `Tallyra Dovecal: ${title}`);
      }
      assert.equal(await page.inputValue('input[name=atl]'), 'Agenda');
      assert.equal(await page.inputValue('textarea[name=abd]'), 'Bring the figures');
      await press(page, 'Apu');
      const notes = await page.$$eval('select[name=sp] option', (options) =>
        options.map((option) => option.textContent.trim()));
      assert.ok(notes.some((note) => note.startsWith('Agenda')), `notes: ${notes.join(', ')}`);
      return screenshot(page, 'editor-enter');
    },
  },
  // Every control of the dialog pages and of the editor's tabs has a name a
  // screen reader says: its visible label tied to it, or the label of its
  // group and its part (the month of a date).
  'accessible-names': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await expectControlsNamed(page, 'Weekly Calendar');
      for (const key of ['ib', 'bw', 'px', 'gp', 'fd', 'sc']) {
        await openFromToolbar(page, key);
        await expectControlsNamed(page, await page.title());
        if (key === 'fd') {
          await page.fill('input[name=fds]', 'standup');
          await press(page, 'fd:dofind');
          await page.getByText('Calendar Items Found:').waitFor({ timeout: PAGE_LIMIT });
          await expectControlsNamed(page, 'Find with its results');
        }
        if (key === 'sc') {
          await press(page, 'jmp1');
          await page.getByText('verify your old password').waitFor({ timeout: PAGE_LIMIT });
          await expectControlsNamed(page, 'Password');
        }
        await Promise.all([page.waitForNavigation(),
                           page.getByRole('button', { name: 'Cancel', exact: true }).click()]);
      }
      await openItem(page, 'Standup');
      const tabs = ['Title Tab', 'Participants', 'Notes', 'Recurring', 'Permission'];
      for (const [index, title] of tabs.entries()) {
        await openTab(page, index, title);
        await expectControlsNamed(page, title);
      }
      // The tabs' other forms: a weekly series, custom rights.
      await openTab(page, 3, 'Recurring');
      await page.selectOption('select[name=riv]', { label: 'Weekly' });
      await press(page, 'er');
      await expectControlsNamed(page, 'Recurring, weekly');
      await page.selectOption('select[name=riv]', { label: 'Monthly' });
      await press(page, 'er');
      await expectControlsNamed(page, 'Recurring, monthly');
      for (const criteria of ['0', '1']) {
        await page.getByRole('radio', { name: criteria === '0' ? 'From beginning of month'
                                                              : 'From end of month' }).check();
        await Promise.all([page.waitForNavigation(),
                           page.getByRole('button', { name: 'Set Criteria' }).click()]);
        assert.match(await bodyText(page), /Frequency:/);
        await expectControlsNamed(page, `Recurring, monthly by criteria ${criteria}`);
      }
      await openTab(page, 4, 'Permission');
      await page.selectOption('select[name=apf]', { label: 'Custom' });
      await press(page, 'es');
      await page.getByText('Custom Permissions:').waitFor({ timeout: PAGE_LIMIT });
      const shot = await screenshot(page, 'accessible-names-permission');
      await expectControlsNamed(page, 'Permission, custom');
      await press(page, 'Cev');
      await expectControlsNamed(page, 'the question before leaving the editor');
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=OK]')]);
      // A task's Title tab: its deadline, status and priority.
      await Promise.all([page.waitForNavigation(), page.click('a:has(img[src$="task2.gif"])')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
      await screenshot(page, 'accessible-names-task');
      await expectControlsNamed(page, 'a task\'s Title Tab');
      return shot;
    },
  },
  // On a fresh demo alice, bob and carol each delete a meeting of their own
  // without changing it: the editor asks to confirm, never says that they
  // changed it, and the meeting is gone. carol, invited to bob's Design
  // review, reads on its Permission tab that only bob may change it, and is
  // refused when she renames it or deletes it; bob's meeting stays as it was.
  'own-meetings': {
    agent: true,
    async run(page, service) {
      const passwords = service.passwords();
      let shot = null;
      for (const [login, title] of [['alice', 'Standup'], ['bob', 'Design review'],
                                    ['carol', 'Customer call']]) {
        await logInToWeek(page, service, login, { shows: title });
        const before = await itemCount(page, title);
        await openItem(page, title);
        await press(page, 'Dev');
        const asked = await bodyText(page);
        assert.match(asked, /This will remove the current item\s+from the database\.\s+Continue\?/,
                     `${login}: ${asked}`);
        assert.doesNotMatch(asked, /You have made changes/);
        if (login === 'bob') shot = await screenshot(page, 'own-meeting-delete');
        await Promise.all([page.waitForNavigation(),
                           page.click('input[type=submit][value=OK]')]);
        assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
        assert.equal(await itemCount(page, title), before - 1, `${login}'s ${title}`);
      }

      await logIn(page, service, { login: 'carol', password: passwords.carol });
      await openItem(page, 'Design review');
      await openTab(page, 4, 'Permission');
      const rights = await bodyText(page);
      assert.match(rights, /DEFAULT:\s+Only the originator may make changes to the meeting details/);
      assert.match(rights, /Originator:\s+Bob Brown/);
      await screenshot(page, 'invitee-permission');
      await openTab(page, 0, 'Title Tab');
      await page.fill('input[name=etl]', 'Design review (moved)');
      await press(page, 'Mev');
      assert.match(await bodyText(page), /You do not have permission to change the event\./);
      await screenshot(page, 'invitee-refused');

      await logIn(page, service, { login: 'carol', password: passwords.carol });
      await openItem(page, 'Design review');
      await press(page, 'Dev');
      assert.match(await bodyText(page), /You do not have permission to delete the event\./);

      await logInToWeek(page, service, 'bob', { shows: 'Design review' });
      assert.doesNotMatch(await bodyText(page), /\(moved\)/);
      return shot;
    },
  },
  // alice makes a meeting with bob in the editor: the free-time search moves
  // it to the first hour both are free, OK saves it, and it shows in her week
  // and in bob's. Once bob disallows overbooking, a meeting over his Standup
  // is answered with the overbooking dialog.
  'editor-save': {
    agent: true,
    async run(page, service) {
      const { bob } = service.passwords();
      await logInToWeek(page, service, 'alice');
      await openNewMeeting(page, 'Budget planning');
      await openTab(page, 1, 'Participants');
      const directory = await page.$$eval('select[name=au] option', (options) =>
        options.map((option) => option.textContent.trim()));
      const entry = directory.find((label) => /^[AU]--Bob Brown$/.test(label));
      assert.ok(entry, `directory: ${directory.join(', ')}`);
      await page.selectOption('select[name=au]', { label: entry });
      await press(page, 'add');
      const listed = await page.$$eval('select[name=su] option', (options) =>
        options.map((option) => option.textContent.trim()));
      assert.ok(listed.some((label) => /Bob Brown$/.test(label)), `participants: ${listed}`);
      await press(page, 'fft');
      await page.getByText('Find and set next available time', { exact: false })
        .waitFor({ timeout: PAGE_LIMIT });
      const found = /Date:\s*(\d+\/\d+\/\d{4})\s*Time:\s*(\d+:\d\d[ap]m)/.exec(await bodyText(page));
      assert.ok(found, 'the free time found is shown');
      // Both are free then: the directory marks them available at the new time.
      const marks = await page.$$eval('select[name=au] option', (options) =>
        options.map((option) => option.textContent.trim()));
      assert.ok(marks.includes('A--Alice Adams') && marks.includes('A--Bob Brown'),
                `directory at ${found[1]} ${found[2]}: ${marks.join(', ')}`);
      await expectImagesShown(page);
      const shot = await screenshot(page, 'editor-free-time');
      await press(page, 'Aev');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await dayForwardUntil(page, 'Budget planning');
      const start = found[2].replace(/^(\d):/, '0$1:');
      assert.match(await bodyText(page), new RegExp(`${start}-\\S+ Budget planning`));
      await screenshot(page, 'editor-saved-alice');

      // bob sees it in his week, and disallows overbooking.
      await logInToWeek(page, service, 'bob');
      await dayForwardUntil(page, 'Budget planning');
      assert.match(await bodyText(page), /Bob Brown/);
      await screenshot(page, 'editor-saved-bob');
      await openFromToolbar(page, 'sc');
      await page.getByText('Disallow overbooking').waitFor({ timeout: PAGE_LIMIT });
      await page.check('input[name=sob][value="2"]');
      await press(page, 'Msp');
      await page.getByText('Standup').first().waitFor({ timeout: PAGE_LIMIT });

      // alice books bob over today's Standup.
      await logInToWeek(page, service, 'alice');
      await openNewMeeting(page, 'Clash', [['9', '00', 'am'], ['10', '00', 'am']]);
      await openTab(page, 1, 'Participants');
      const busy = await page.$$eval('select[name=au] option', (options) =>
        options.map((option) => option.textContent.trim()));
      assert.ok(busy.includes('U--Bob Brown'), `directory: ${busy.join(', ')}`);
      await page.selectOption('select[name=au]', { label: 'U--Bob Brown' });
      await press(page, 'add');
      await press(page, 'Aev');
      await page.getByText('The following users are overbooked, and cannot be:')
        .waitFor({ timeout: PAGE_LIMIT });
      assert.match(await bodyText(page), /^(bob|Bob Brown)$/m);
      assert.match(await bodyText(page), /OK to remove them from the list of invitees\?/);
      await expectImagesShown(page);
      await screenshot(page, 'editor-overbooked');
      return shot;
    },
  },
  // alice has one meeting open in two browsers. In the first she renames it
  // and saves; in the second she moves its end and saves: that save is not
  // applied, she is told the meeting changed, sees it as it is now with her
  // own values, and saves her change again over the new title.
  'two-browsers': {
    agent: true,
    async run(page, service) {
      const { alice } = service.passwords();
      await logInToWeek(page, service, 'alice');
      await openNewMeeting(page, 'Design review', [['2', '00', 'pm'], ['3', '00', 'pm']]);
      await press(page, 'Aev');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await openItem(page, 'Design review');

      const other = await openBrowser(path.join(service.root, 'profile-second'), service.clock);
      try {
        const second = other.pages()[0] ?? await other.newPage();
        second.setDefaultTimeout(PAGE_LIMIT);
        await logIn(second, service, { login: 'alice', password: alice });
        await openItem(second, 'Design review');

        await page.fill('input[name=etl]', 'Room 4 review');
        await press(page, 'Mev');
        assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
        await page.getByText('Room 4 review').first()
          .waitFor({ timeout: PAGE_LIMIT });

        await second.selectOption('select[name=ehr]', { label: '4' });
        await press(second, 'Mev');
        await second.getByText('This item was changed after you opened it')
          .waitFor({ timeout: PAGE_LIMIT });
        const told = await bodyText(second);
        assert.match(told, /so your changes were not saved\.\s*It is shown as it is now\./);
        // Only what this form changed: the title it opened is not its own.
        assert.match(told, /Your values were:\s*End Time: 4:00pm/);
        assert.doesNotMatch(told, /Title: Design review/);
        await expectImagesShown(second);
        const shot = await screenshot(second, 'two-browsers-changed');
        // Nothing of the second save was stored.
        await page.reload();
        assert.match(await bodyText(page), /02:00pm-03:00pm Room 4 review/);

        // Back on the editor, the meeting is shown as it is now.
        await press(second, 'ed');
        assert.equal(await second.title(), 'Tallyra Dovecal: Title Tab');
        assert.equal(await second.inputValue('input[name=etl]'),
                     'Room 4 review');
        assert.deepEqual(await chosen(second, ['ehr', 'eap']), ['3', 'pm']);
        await screenshot(second, 'two-browsers-as-now');
        await second.selectOption('select[name=ehr]', { label: '4' });
        await press(second, 'Mev');
        assert.equal(await second.title(), 'Tallyra Dovecal: Weekly Calendar');
        await second.getByText('Room 4 review').first()
          .waitFor({ timeout: PAGE_LIMIT });
        assert.match(await bodyText(second), /02:00pm-04:00pm Room 4 review/);
        await screenshot(second, 'two-browsers-saved');

        // A Delete from a form opened before a rename deletes nothing and
        // says the meeting changed: the user changed nothing. (A reload would
        // send the first browser's save again: it logs in afresh.)
        await logInToWeek(page, service, 'alice', { shows: 'Room 4 review' });
        await openItem(page, 'Room 4 review');
        await openItem(second, 'Room 4 review');
        await page.fill('input[name=etl]', 'Room 5 review');
        await press(page, 'Mev');
        await page.getByText('Room 5 review').first().waitFor({ timeout: PAGE_LIMIT });
        await press(second, 'Dev');
        const deleting = await bodyText(second);
        assert.match(deleting, /This item was changed after you opened it, so it was not deleted\./);
        assert.doesNotMatch(deleting, /You have made changes/);
        await screenshot(second, 'two-browsers-delete-changed');
        await logInToWeek(page, service, 'alice', { shows: 'Room 5 review' });

        // A save from a form whose meeting the other browser deleted says so
        // and lists what it changed.
        await press(second, 'ed');
        assert.equal(await second.inputValue('input[name=etl]'), 'Room 5 review');
        await openItem(page, 'Room 5 review');
        await press(page, 'Dev');
        await Promise.all([page.waitForNavigation(),
                           page.click('input[type=submit][value=OK]')]);
        assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
        assert.doesNotMatch(await bodyText(page), /Room 5 review/);
        await second.selectOption('select[name=ehr]', { label: '5' });
        await press(second, 'Mev');
        const gone = await bodyText(second);
        assert.match(gone, /This item is no longer in your calendar: it was deleted/);
        assert.match(gone, /Your values were:\s*End Time: 5:00pm/);
        assert.doesNotMatch(gone, /Could not find the event/);
        await screenshot(second, 'two-browsers-deleted');
        await Promise.all([second.waitForNavigation(),
                           second.click('input[type=submit][value=OK]')]);
        assert.equal(await second.title(), 'Tallyra Dovecal: Weekly Calendar');
        assert.doesNotMatch(await bodyText(second), /Room 5 review/);
        return shot;
      } finally {
        await other.close().catch(() => {});
      }
    },
  },
  // alice makes a weekly meeting and deletes the one of next week "just this
  // once": the choice page, the question and its OK delete that member; the
  // week before and the week after keep theirs.
  'series-member-delete': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await openNewMeeting(page, 'Team sync', [['4', '00', 'pm'], ['5', '00', 'pm']]);
      await openTab(page, 3, 'Recurring');
      await page.selectOption('select[name=riv]', { label: 'Weekly' });
      await press(page, 'er');
      await press(page, 'Aev');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await page.getByText('Team sync').first().waitFor({ timeout: PAGE_LIMIT });

      const weekOn = async () => {
        for (let day = 0; day < 7; ++day) {
          await Promise.all([page.waitForNavigation(),
                             page.click('a:has(img[src$="todayr.gif"])')]);
        }
      };
      await weekOn();
      assert.equal(await itemCount(page, 'Team sync'), 1, 'next week before the delete');
      await openItem(page, 'Team sync');
      await press(page, 'Dev');
      assert.match(await bodyText(page), /Effect this change/);
      assert.equal(await page.isChecked('input[name=mod][value="0"]'), true);
      await expectControlsNamed(page, 'the choice of which members');
      const shot = await screenshot(page, 'series-member-choice');
      await Promise.all([page.waitForNavigation(),
                         page.click('input[type=submit][value=OK]')]);
      const asked = await bodyText(page);
      assert.match(asked, /This will remove the current item\s+from the database\.\s+Continue\?/);
      await screenshot(page, 'series-member-question');
      await Promise.all([page.waitForNavigation(),
                         page.click('input[type=submit][value=OK]')]);
      const after = await bodyText(page);
      assert.doesNotMatch(after, /Effect this change/);
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      assert.equal(await itemCount(page, 'Team sync'), 0, 'next week after the delete');
      await screenshot(page, 'series-member-deleted');
      await weekOn();
      assert.equal(await itemCount(page, 'Team sync'), 1, 'the week after');
      return shot;
    },
  },
  // alice opens next week's member of a weekly series in two tabs, deletes it
  // "just this once" in the first and renames it in the second: the second
  // tab's notice lists her new title alone, not the series she never touched.
  'series-member-gone': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await openNewMeeting(page, 'Review sync', [['4', '00', 'pm'], ['5', '00', 'pm']]);
      await openTab(page, 3, 'Recurring');
      await page.selectOption('select[name=riv]', { label: 'Weekly' });
      await press(page, 'er');
      await press(page, 'Aev');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      for (let day = 0; day < 7; ++day) {
        await Promise.all([page.waitForNavigation(), page.click('a:has(img[src$="todayr.gif"])')]);
      }
      const link = page.locator('a', { hasText: 'Review sync' }).first();
      const [second] = await Promise.all([page.context().waitForEvent('page'),
                                          link.click({ button: 'middle' })]);
      second.setDefaultTimeout(PAGE_LIMIT);
      await second.waitForLoadState();
      assert.equal(await second.inputValue('input[name=etl]'), 'Review sync');
      await openItem(page, 'Review sync');
      await press(page, 'Dev');
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=OK]')]);
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=OK]')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      assert.equal(await itemCount(page, 'Review sync'), 0);

      await second.fill('input[name=etl]', 'Review sync moved');
      await press(second, 'Mev');
      const told = await bodyText(second);
      assert.match(told, /This item is no longer in your calendar: it was deleted/);
      assert.match(told, /Your values were:\s*Title: Review sync moved\s*$/);
      return screenshot(second, 'series-member-gone');
    },
  },
  // alice saves a new meeting, then reloads the calendar page the save led to
  // (which sends the save again), and goes Back to the editor and presses OK
  // again, which asks about the meeting saved: the meeting is there once. So
  // it is after the run command was
  // started again; moved a week on, the save sent again finds it there and
  // adds no copy; deleted, the save sent again does not bring it back.
  'resend-new-meeting': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await openNewMeeting(page, 'Quarterly plan', [['3', '00', 'pm'], ['4', '00', 'pm']]);
      const sent = [];
      page.on('request', (request) => {
        if (request.method() === 'POST' && /Aev=/.test(request.postData() ?? '')) {
          sent.push({ url: request.url(), body: request.postData() });
        }
      });
      await press(page, 'Aev');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await page.getByText('Quarterly plan').first().waitFor({ timeout: PAGE_LIMIT });
      const save = sent[0];
      const once = async (what, count = 1) => {
        const shown = await page.getByText('Quarterly plan').count();
        assert.equal(shown, count, `${what}: ${shown} meetings`);
      };
      await once('saved');
      for (let reload = 1; reload <= 3; ++reload) {
        await page.reload();
        assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
        await once(`reload ${reload}`);
      }
      const shot = await screenshot(page, 'resend-reloaded');
      // The meetings of alice's week as a page of its own shows them.
      const onceInWeek = async (what) => {
        const week = await page.context().newPage();
        await logInToWeek(week, service, 'alice', { shows: 'Quarterly plan' });
        const shown = await week.getByText('Quarterly plan').count();
        await week.close();
        assert.equal(shown, 1, `${what}: ${shown} meetings`);
      };
      for (let back = 1; back <= 2; ++back) {
        await page.goBack();
        assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
        assert.equal(await page.inputValue('input[name=etl]'), 'Quarterly plan');
        await pressOk(page);
        await expectAskedAboutSaved(page, 'Quarterly plan');
        await onceInWeek(`Back and OK ${back}`);
      }
      // The save was sent again each time: the reloads.
      assert.ok(sent.length >= 4, `saves sent: ${sent.length}`);
      await screenshot(page, 'resend-back-ok');

      // The run command started again: Back and OK, and the save sent again.
      await service.restart();
      await page.goBack();
      assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
      assert.equal(await page.inputValue('input[name=etl]'), 'Quarterly plan');
      await pressOk(page);
      await expectAskedAboutSaved(page, 'Quarterly plan');
      await onceInWeek('Back and OK after a restart');
      await resend(page, save);
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await once('sent again after a restart');

      // Moved a week on in the editor; the save sent again shows it there.
      await openItem(page, 'Quarterly plan');
      await moveDays(page, 7);
      await press(page, 'Mev');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await once('moved a week on', 0);
      await service.restart();
      await resend(page, save);
      assert.match(await bodyText(page), /This item was saved from this form already/);
      await screenshot(page, 'resend-moved');
      // Its OK shows the meeting where it is now.
      await press(page, 'ed');
      assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
      assert.equal(await page.inputValue('input[name=etl]'), 'Quarterly plan');
      await press(page, 'Cev');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await once('moved, sent again', 0);
      await dayForwardUntil(page, 'Quarterly plan');
      await once('moved, sent again: a week on');

      // Deleted; the save sent again brings nothing back.
      await openItem(page, 'Quarterly plan');
      await press(page, 'Dev');
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=OK]')]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await once('deleted', 0);
      await service.restart();
      await resend(page, save);
      assert.match(await bodyText(page), /is no longer in the calendar,\s+so it was not added again/);
      await screenshot(page, 'resend-deleted');
      await logInToWeek(page, service, 'alice');
      await once('deleted, sent again', 0);
      return shot;
    },
  },
  // alice saves a new weekly meeting, leaving her answer Yes, and reloads the
  // calendar page the save led to: the calendar shows it once, no notice of a
  // form saved before; the meeting keeps her Yes, as a single one does.
  'resend-new-series': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await openNewMeeting(page, 'Weekly plan', [['3', '00', 'pm'], ['4', '00', 'pm']]);
      assert.equal(await page.getByRole('radio', { name: 'Yes', exact: true }).isChecked(), true);
      await openTab(page, 3, 'Recurring');
      await page.selectOption('select[name=riv]', { label: 'Weekly' });
      await press(page, 'er');
      await openTab(page, 0, 'Title Tab');
      await press(page, 'Aev');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      assert.equal(await itemCount(page, 'Weekly plan'), 1);
      await page.reload();
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar', await bodyText(page));
      assert.equal(await itemCount(page, 'Weekly plan'), 1);
      const shot = await screenshot(page, 'resend-new-series');
      await openItem(page, 'Weekly plan');
      assert.equal(await page.getByRole('radio', { name: 'Yes', exact: true }).isChecked(), true);
      return shot;
    },
  },
  // New Meeting opened from one week page in two tabs (a middle click each)
  // and once more by its address: Alpha, Beta and Gamma saved from them are
  // three meetings. A reload of each adds nothing; Back and OK asks, naming
  // the meeting, and adds nothing.
  'two-tabs-new-meeting': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      const link = page.locator('a:has(img[src$="meeting2.gif"])').first();
      const tabs = [];
      for (let tab = 0; tab < 2; ++tab) {
        const [opened] = await Promise.all([page.context().waitForEvent('page'),
                                            link.click({ button: 'middle' })]);
        await opened.waitForLoadState();
        tabs.push(opened);
      }
      const byAddress = await page.context().newPage();
      await byAddress.goto(new URL(await link.getAttribute('href'), page.url()).href);
      tabs.push(byAddress);
      const titles = ['Alpha', 'Beta', 'Gamma'];
      for (const [at, tab] of tabs.entries()) {
        tab.setDefaultTimeout(PAGE_LIMIT);
        assert.equal(await tab.title(), 'Tallyra Dovecal: Title Tab');
        assert.equal(await tab.inputValue('input[name=etl]'), '');
        await tab.fill('input[name=etl]', titles[at]);
        await setClocks(tab, [String(at + 1), '00', 'pm'], [String(at + 1), '30', 'pm']);
      }
      for (const [at, tab] of tabs.entries()) {
        await press(tab, 'Aev');
        assert.equal(await tab.title(), 'Tallyra Dovecal: Weekly Calendar',
                     `${titles[at]}: ${await bodyText(tab)}`);
        assert.doesNotMatch(await bodyText(tab), /saved from this form/);
      }
      const shot = await screenshot(tabs[2], 'two-tabs-saved');
      const counts = async (tab, what) => {
        for (const title of titles) {
          assert.equal(await itemCount(tab, title), 1, `${what}: ${title}`);
        }
      };
      await page.reload();
      await counts(page, 'the week page');
      for (const [at, tab] of tabs.entries()) {
        await tab.reload();
        await counts(tab, `${titles[at]} reloaded`);
        await tab.goBack();
        assert.equal(await tab.title(), 'Tallyra Dovecal: Title Tab');
        await pressOk(tab);
        await expectAskedAboutSaved(tab, titles[at]);
        await page.reload();
        await counts(page, `${titles[at]}: Back and OK`);
      }
      await screenshot(page, 'two-tabs-back-ok');
      return shot;
    },
  },
  // alice keeps her week page in a tab and opens each new meeting from it in a
  // tab of its own (a middle click), after the one before was saved: Alpha
  // and Beta are two meetings. Back in Alpha's tab onto its editor and OK adds
  // nothing: the page names the meeting saved from the week page and offers,
  // as a button the keyboard reaches, to add the values as a new meeting,
  // which adds one.
  'kept-week-tab': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      const link = page.locator('a:has(img[src$="meeting2.gif"])').first();
      const tabs = [];
      for (const [at, title] of ['Alpha', 'Beta'].entries()) {
        const [tab] = await Promise.all([page.context().waitForEvent('page'),
                                         link.click({ button: 'middle' })]);
        await tab.waitForLoadState();
        tab.setDefaultTimeout(PAGE_LIMIT);
        assert.equal(await tab.title(), 'Tallyra Dovecal: Title Tab');
        assert.equal(await tab.inputValue('input[name=etl]'), '');
        await tab.fill('input[name=etl]', title);
        await setClocks(tab, [String(at + 1), '00', 'pm'], [String(at + 1), '30', 'pm']);
        await press(tab, 'Aev');
        assert.equal(await tab.title(), 'Tallyra Dovecal: Weekly Calendar',
                     `${title}: ${await bodyText(tab)}`);
        assert.doesNotMatch(await bodyText(tab), /saved from/);
        tabs.push(tab);
      }
      const [alpha, beta] = tabs;
      const counts = async (alphas, what) => {
        await beta.reload();
        assert.equal(await beta.title(), 'Tallyra Dovecal: Weekly Calendar');
        assert.equal(await itemCount(beta, 'Alpha'), alphas, `${what}: Alpha`);
        assert.equal(await itemCount(beta, 'Beta'), 1, `${what}: Beta`);
      };
      await counts(1, 'both saved');

      await alpha.goBack();
      assert.equal(await alpha.title(), 'Tallyra Dovecal: Title Tab');
      assert.equal(await alpha.inputValue('input[name=etl]'), 'Alpha');
      await pressOk(alpha);
      const told = await bodyText(alpha);
      assert.match(told, /\u201cAlpha\u201d, \w+ \d+, \d{4} 1:00pm, was saved from the page this form was opened from/);
      assert.match(told, /Your values were not added/);
      assert.doesNotMatch(told, /again/);
      await expectControlsNamed(alpha, 'the question of a form saved from the page');
      const shot = await screenshot(alpha, 'kept-week-tab-asked');
      await counts(1, 'Back and OK');

      await tabTo(alpha, 'button', 'Add as a New Meeting');
      await Promise.all([alpha.waitForNavigation(), alpha.keyboard.press('Enter')]);
      assert.equal(await alpha.title(), 'Tallyra Dovecal: Weekly Calendar', await bodyText(alpha));
      await counts(2, 'added as a new meeting');
      await screenshot(alpha, 'kept-week-tab-added');
      return shot;
    },
  },
  // bob opens New Meeting and puts the id of alice's Team lunch, the form
  // token of one of her editors, or 0 (the number of a new meeting's link)
  // where his form's token goes; he invites her and saves. Each time his
  // meeting is his own: her day lists it beside her Team lunch, each opens as
  // itself.
  'forged-form-id': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice', { shows: 'Team lunch' });
      const href = await page.locator('a', { hasText: 'Team lunch' }).first().getAttribute('href');
      const id = new URLSearchParams(href.split('?')[1]).get('ix');
      assert.match(id ?? '', /^\d+$/, `Team lunch: ${href}`);
      await openNewMeeting(page);
      const hers = await page.inputValue('input[name=nid]');
      let shot = null;
      for (const [forged, title] of [[id, 'Bob sync'], [hers, 'Bob retro'], ['0', 'Bob zero']]) {
        await logInToWeek(page, service, 'bob');
        await openNewMeeting(page, title, [['4', '00', 'pm'], ['5', '00', 'pm']]);
        await openTab(page, 1, 'Participants');
        const directory = await page.$$eval('select[name=au] option', (options) =>
          options.map((option) => option.textContent.trim()));
        const entry = directory.find((label) => /^[AU]--Alice Adams$/.test(label));
        assert.ok(entry, `directory: ${directory.join(', ')}`);
        await page.selectOption('select[name=au]', { label: entry });
        await press(page, 'add');
        await page.evaluate((value) => {
          document.querySelector('input[name=nid]').value = value;
        }, forged);
        await press(page, 'Aev');
        assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar', await bodyText(page));

        await logInToWeek(page, service, 'alice', { shows: title });
        assert.equal(await itemCount(page, 'Team lunch'), 1);
        assert.equal(await itemCount(page, title), 1);
        const ids = await page.evaluate(() => [...document.querySelectorAll('a')]
          .filter((link) => /Team lunch|Bob /.test(link.textContent))
          .map((link) => new URLSearchParams(link.href.split('?')[1]).get('ix')));
        assert.equal(new Set(ids).size, ids.length, `ids: ${ids.join(', ')}`);
        shot = await screenshot(page, `forged-form-id-${title.split(' ')[1]}`);
        for (const opened of ['Team lunch', title]) {
          await openItem(page, opened);
          await press(page, 'Cev');
        }
      }
      return shot;
    },
  },
  // alice makes her Book club a weekly series with a popup note: it shows on
  // the following weeks, its note comes back on the Notes tab there, and the
  // help page opens from the toolbar.
  'weekly-series': {
    agent: true,
    async run(page, service) {
      await logInToWeek(page, service, 'alice');
      await openNewMeeting(page, 'Book club');
      await openTab(page, 3, 'Recurring');
      await page.selectOption('select[name=riv]', { label: 'Weekly' });
      await press(page, 'er');
      assert.match(await bodyText(page), /Recursion Interval:\s+Weekly/);
      assert.match(await bodyText(page), /Day of Week:/);
      await expectImagesShown(page);
      await screenshot(page, 'series-recurring');
      await openTab(page, 2, 'Notes');
      await page.fill('input[name=atl]', 'Bring the book');
      await page.fill('textarea[name=abd]', 'Chapter three, please.');
      await press(page, 'Apu');
      const notes = await page.$$eval('select[name=sp] option', (options) =>
        options.map((option) => option.textContent.trim()));
      assert.ok(notes.includes('Bring the book - Alice Adams'), `notes: ${notes.join(', ')}`);
      await expectImagesShown(page);
      await screenshot(page, 'series-note');
      await press(page, 'Aev');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');
      await page.getByText('Book club').first().waitFor({ timeout: PAGE_LIMIT });

      // A week on, and two weeks on, the series is there.
      for (const week of [1, 2]) {
        const heading = /Schedule for the week of ([^\n]+)/.exec(await bodyText(page))[1];
        for (let day = 0; day < 7; ++day) {
          await Promise.all([page.waitForNavigation(),
                             page.click('a:has(img[src$="todayr.gif"])')]);
        }
        const next = /Schedule for the week of ([^\n]+)/.exec(await bodyText(page))[1];
        assert.notEqual(next, heading, `week ${week} is another week`);
        assert.match(await bodyText(page), /Book club/, `week ${week} of the series`);
      }
      const shot = await screenshot(page, 'series-later-week');
      // Its note is there too.
      await Promise.all([page.waitForNavigation(), page.getByText('Book club').first().click()]);
      assert.equal(await page.title(), 'Tallyra Dovecal: Title Tab');
      assert.equal(await page.inputValue('input[name=etl]'), 'Book club');
      await openTab(page, 2, 'Notes');
      const kept = await page.$$eval('select[name=sp] option', (options) =>
        options.map((option) => option.textContent.trim()));
      assert.ok(kept.includes('Bring the book - Alice Adams'), `notes: ${kept.join(', ')}`);
      await press(page, 'Cev');
      assert.equal(await page.title(), 'Tallyra Dovecal: Weekly Calendar');

      await openFromToolbar(page, 'hp');
      assert.equal(await page.title(), 'Tallyra Dovecal: Help');
      assert.match(await bodyText(page), /Recurring/);
      assert.match(await bodyText(page), /Notes/);
      await expectImagesShown(page);
      await screenshot(page, 'series-help');
      return shot;
    },
  },
};

async function screenshot(page, name) {
  const dir = path.join(process.env.TALLRO_E2E_OUT, 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Why this run cannot happen here, or null.
function missingTools() {
  const here = path.dirname(new URL(import.meta.url).pathname);
  const needs = [[CHROMIUM, 'Chromium'], ['/usr/sbin/lighttpd', 'lighttpd'],
                 [path.join(here, 'node_modules/playwright-core'), 'playwright-core']];
  for (const [file, name] of needs) {
    if (!fs.existsSync(file)) return { reason: `${name} is not installed: run scripts/install-deps.sh` };
  }
  return null;
}

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario) {
    console.log(`unknown scenario ${name}; known: ${Object.keys(scenarios).join(', ')}`);
    return 1;
  }
  const missing = missingTools();
  if (missing) {
    console.log(`SKIPPED ${name}: ${missing.reason}`);
    // CI installs every tool, so there a missing one fails the run.
    return process.env.CI !== 'true' ? SKIP : 1;
  }
  const service = new Service({
    source: process.env.TALLRO_SOURCE_DIR,
    build: process.env.TALLRO_BUILD_DIR,
  });
  let browser = null;
  let timer = null;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`not done within ${RUN_LIMIT} ms`)), RUN_LIMIT);
  });
  try {
    const work = (async () => {
      await service.start(scenario.agent, scenario.installs, scenario.firstLogin);
      browser = await openBrowser(path.join(service.root, 'profile'), service.clock);
      const page = browser.pages()[0] ?? await browser.newPage();
      page.setDefaultTimeout(PAGE_LIMIT);
      return scenario.run(page, service);
    })();
    const shot = await Promise.race([work, limit]);
    console.log(`screenshot: ${shot}`);
    console.log(`PASSED ${name}`);
    return 0;
  } catch (error) {
    console.log(`FAILED ${name}: ${error.stack ?? error}`);
    if (browser) {
      const page = browser.pages()[0];
      if (page) {
        const file = await screenshot(page, `${name}-failed`).catch(() => null);
        if (file) console.log(`screenshot: ${file}`);
      }
    }
    if (service.root) console.log(service.logs());
    return 1;
  } finally {
    clearTimeout(timer);
    if (browser) await browser.close().catch(() => {});
    await service.stop();
  }
}

process.exitCode = await main();
