// The page bridge script under Node.js, in a fresh context per test with a
// fake window and a fake "overlayHost" message handler that records what
// the page posts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import vm from 'node:vm';

const TOKEN = 'test-token-1234';
const script = execFileSync(process.env.VEILPANE_PRINT_BRIDGE_SCRIPT, [TOKEN], { encoding: 'utf8' });

function loadPage({ withHandler = true } = {}) {
  const posted = [];
  const window = {};
  if (withHandler) {
    window.webkit = { messageHandlers: { overlayHost: { postMessage: (m) => posted.push(structuredClone(m)) } } };
  }
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(script, context);
  return { window, posted, context };
}

// Lets pending promise callbacks run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

test('defines only the page API and its entry points', () => {
  const { window } = loadPage();
  assert.deepEqual(Object.keys(window).sort(),
    ['__corvantaForceOverlay', '__overlayHostDispatch', '__overlayHostResolve', 'corvanta', 'webkit', 'window']);
  assert.equal(window.__corvantaForceOverlay, true);
  assert.equal(window.corvanta.platform, 'linux');
});

test('requests carry ids from 1 upwards and resolve once with the host value', async () => {
  const { window, posted } = loadPage();
  const results = [];
  window.corvanta.getQuests('daily').then((v) => results.push(['quests', v]));
  window.corvanta.getMicConfig().then((v) => results.push(['mic', v]));
  window.corvanta.readClipboardText().then((v) => results.push(['clip', v]));
  assert.deepEqual(posted.map((m) => [m.method, m.args, m.requestId]), [
    ['getQuests', ['daily'], 1], ['getMicConfig', [], 2], ['readClipboardText', [], 3],
  ]);
  assert.ok(posted.every((m) => m.token === TOKEN));

  window.__overlayHostResolve(1, [1, 2]);
  window.__overlayHostResolve(1, 'again');  // answered already: no effect
  window.__overlayHostResolve('2', 'text');  // the id's text form names the same request
  window.__overlayHostResolve(3, null);
  window.__overlayHostResolve(99, 'nobody');
  await settle();
  assert.deepEqual(results, [['quests', [1, 2]], ['mic', 'text'], ['clip', null]]);
});

test('a request id that looks like an object key is just an id', async () => {
  const { window } = loadPage();
  assert.doesNotThrow(() => window.__overlayHostResolve('__proto__', 1));
  assert.doesNotThrow(() => window.__overlayHostResolve('constructor', 1));
  assert.doesNotThrow(() => window.__overlayHostDispatch('__proto__', 1));
});

test('calls post without a request id and resolve at once', async () => {
  const { window, posted } = loadPage();
  const calls = [
    window.corvanta.setMicConfig({ gain: 1 }), window.corvanta.joinLobby('ABC'),
    window.corvanta.leaveLobby('id-1'), window.corvanta.createLobby('slug'),
  ];
  assert.equal(window.corvanta.overlayDragStart(), undefined);
  window.corvanta.overlayDragEnd();
  window.corvanta.overlayResetPosition();
  window.corvanta.reportOverlayHeight(240);
  assert.deepEqual(posted.map((m) => [m.method, m.args, 'requestId' in m ? m.requestId : 'absent']), [
    ['setMicConfig', [{ gain: 1 }], undefined], ['joinLobby', ['ABC'], undefined],
    ['leaveLobby', ['id-1'], undefined], ['createLobby', ['slug'], undefined],
    ['overlayDragStart', [], undefined], ['overlayDragEnd', [], undefined],
    ['overlayResetPosition', [], undefined], ['reportOverlayHeight', [240], undefined],
  ]);
  assert.deepEqual(await Promise.all(calls), [undefined, undefined, undefined, undefined]);
  // Calls take no request id: the next request still gets 1.
  window.corvanta.getQuestEarnings();
  assert.equal(posted.at(-1).requestId, 1);
});

test('subscriptions: order, failing subscribers, unsubscribe', () => {
  const { window } = loadPage();
  const seen = [];
  const a = (v) => seen.push(['a', v]);
  const unsubA = window.corvanta.onOverlayMic(a);
  window.corvanta.onOverlayMic(() => { throw new Error('broken subscriber'); });
  window.corvanta.onOverlayMic((v) => seen.push(['b', v]));
  window.corvanta.onOverlayMic(a);  // the same function twice
  window.corvanta.onOverlayHidden((v) => seen.push(['hidden', v]));

  window.__overlayHostDispatch('overlayMic', { level: 1 });
  assert.deepEqual(seen, [['a', { level: 1 }], ['b', { level: 1 }], ['a', { level: 1 }]]);

  seen.length = 0;
  unsubA();  // every occurrence goes
  window.__overlayHostDispatch('overlayMic', null);
  window.__overlayHostDispatch('overlayHidden', true);
  window.__overlayHostDispatch('coreLiveStatus', {});  // nobody listens: nothing happens
  assert.deepEqual(seen, [['b', null], ['hidden', true]]);
});

test('each channel reaches its own subscription member', () => {
  const { window } = loadPage();
  const members = {
    coreLiveStatus: 'onCoreLiveStatus', overlayEditMode: 'onOverlayEditMode', overlayHidden: 'onOverlayHidden',
    overlayMic: 'onOverlayMic', expressionState: 'onExpressionState',
  };
  const seen = [];
  for (const [channel, member] of Object.entries(members)) window.corvanta[member]((v) => seen.push([channel, v]));
  for (const channel of Object.keys(members)) window.__overlayHostDispatch(channel, channel.length);
  assert.deepEqual(seen, Object.keys(members).map((c) => [c, c.length]));
});

test('the dispatch and resolve expressions are harmless before and after the script', () => {
  const bare = vm.createContext({});
  bare.window = bare;
  assert.doesNotThrow(() => vm.runInContext(
    "window.__overlayHostDispatch && window.__overlayHostDispatch('overlayHidden', true)", bare));
  const { context } = loadPage();
  assert.doesNotThrow(() => vm.runInContext(
    "window.__overlayHostResolve && window.__overlayHostResolve(3, {\"a\":1})", context));
});

test('without a host the page API still works and requests stay pending', async () => {
  const { window } = loadPage({ withHandler: false });
  let answered = false;
  window.corvanta.getQuests('daily').then(() => { answered = true; });
  await window.corvanta.joinLobby('X');
  window.corvanta.overlayDragStart();
  await settle();
  assert.equal(answered, false);
  window.__overlayHostResolve(1, 'late');
  await settle();
  assert.equal(answered, true);
});
