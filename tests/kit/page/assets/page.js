// Drives the kit from inside a real page: asks the test which scenario to run, runs it and
// reports what it saw. Indices follow the sorted names of the test's bound operations.
const Barrier = 0;
const Emit = 1;
const Report = 2;
const Scenario = 3;
const Slow = 4;

const call = (index, args) => window.ObfuscatedCall(index, args);
const settle = (p) => p.then((value) => ({ ok: value }), (error) => ({ error: String(error) }));
// Calls index with one argument nested `levels` deep. JSON.stringify gives up long before the
// depth that matters, so the text is built here and swapped in on its way out, as any script
// in the page could post it.
const callNested = (index, levels) => {
  const handler = window.webkit.messageHandlers.cvnKit;
  const post = handler.postMessage;
  handler.postMessage = (text) => {
    handler.postMessage = post;
    const deep = '['.repeat(levels) + ']'.repeat(levels);
    return post.call(handler, text.replace('"__deep__"', deep));
  };
  return call(index, ['__deep__']);
};
const report = async (result) => {
  await call(Report, ['result', JSON.stringify(result)]);
  window.runtime.Quit();
};

const scenarios = {
  async bridge() {
    const status = async (path) => {
      const r = await fetch(path);
      return { status: r.status, type: r.headers.get('Content-Type'), body: await r.text() };
    };
    return {
      unknownIndex: await settle(call(42, [])),
      negativeIndex: await settle(call(-1, [])),
      tooFewArgs: await settle(call(Report, ['only one'])),
      wrongType: await settle(call(Report, [7, 'x'])),
      tooDeep: await settle(callNested(Slow, 100000)),
      echo: await settle(call(Slow, ['quick'])),
      data: await status('/assets/data.json'),
      script: (await status('/assets/page.js')).type,
      missing: await status('/assets/missing.js'),
      env: await window.runtime.Environment(),
      clipboard: await settle(window.runtime.ClipboardSetText('copied 地址')),
      hasRuntime: Object.keys(window.runtime).sort(),
    };
  },

  async concurrent() {
    const calls = [1, 2, 3, 4, 5].map((n) => settle(call(Barrier, [String(n)])));
    return Promise.all(calls);
  },

  async events() {
    const seen = { once: [], always: [], removed: [], twice: [] };
    window.runtime.EventsOnMultiple('tick', (n) => seen.once.push(n), 1);
    window.runtime.EventsOnMultiple('tick', (n) => seen.always.push(n), -1);
    window.runtime.EventsOnMultiple('tick', (n) => seen.twice.push(n), 2);
    const remove = window.runtime.EventsOnMultiple('tick', (n) => seen.removed.push(n), -1);
    remove();
    const done = new Promise((resolve) => window.runtime.EventsOnMultiple('done', resolve, 1));
    await call(Emit, ['tick']);
    await done;
    return seen;
  },

  async drag() {
    // The test clicks the header, then drags it, while this call waits.
    let clicks = 0;
    document.getElementById('header').addEventListener('click', () => clicks++);
    await call(Slow, ['drag']);
    return { clicks };
  },

  async reload() {
    // The first page starts a slow call and reloads at once; its answer must not reach the
    // next page, whose own first call has the same number.
    call(Slow, ['old']);
    window.location.reload();
    return null;
  },

  async 'quit-while-calling'() {
    // Quits right after the call, without waiting for its answer.
    call(Slow, ['hold']);
    window.runtime.Quit();
    return null;
  },

  async 'after-ready'() {
    // Stays open until the test has seen what the document being ready did.
    return settle(call(Slow, ['after-ready']));
  },

  async 'reload-2'() {
    return settle(call(Slow, ['new']));
  },
};

(async () => {
  const name = await call(Scenario, []);
  const result = await scenarios[name]();
  if (result !== null) await report(result);
})();
