// Injected at document start into the overlay page's main frame. Defines the
// page API window.corvanta and the two entry points the host evaluates,
// __overlayHostDispatch and __overlayHostResolve. The host fills in the token
// for this run; messages without it are not relayed, so a frame the script
// was never injected into cannot speak for the overlay.
(function () {
  var token = __VEILPANE_BRIDGE_TOKEN__;
  var subs = new Map();
  var pending = new Map();
  var reqId = 0;

  window.__corvantaForceOverlay = true;

  function subscribe(channel) {
    return function (callback) {
      var list = subs.get(channel) || [];
      subs.set(channel, list.concat([callback]));
      return function () {
        var current = subs.get(channel) || [];
        subs.set(channel, current.filter(function (cb) { return cb !== callback; }));
      };
    };
  }

  window.__overlayHostDispatch = function (channel, payload) {
    var list = subs.get(String(channel));
    if (!list) return;
    for (var i = 0; i < list.length; i++) {
      try { list[i](payload); } catch (e) { /* one failing subscriber must not starve the others */ }
    }
  };

  window.__overlayHostResolve = function (id, value) {
    var key = String(id);
    var resolve = pending.get(key);
    if (!resolve) return;
    pending.delete(key);
    resolve(value);
  };

  function post(method, args, requestId) {
    try {
      window.webkit.messageHandlers.overlayHost.postMessage({
        method: method, args: args || [], requestId: requestId, token: token
      });
    } catch (e) { /* no host (an ordinary browser): the call goes nowhere */ }
  }

  function request(method, args) {
    reqId += 1;
    var id = reqId;
    return new Promise(function (resolve) {
      pending.set(String(id), resolve);
      post(method, args, id);
    });
  }

  function call(method, args) {
    post(method, args, undefined);
    return Promise.resolve();
  }

  window.corvanta = {
    platform: 'linux',
    onCoreLiveStatus: subscribe('coreLiveStatus'),
    onOverlayEditMode: subscribe('overlayEditMode'),
    onOverlayHidden: subscribe('overlayHidden'),
    onOverlayMic: subscribe('overlayMic'),
    onExpressionState: subscribe('expressionState'),
    getQuests: function (scope) { return request('getQuests', [scope]); },
    getQuestEarnings: function () { return request('getQuestEarnings', []); },
    listAudioDevices: function () { return request('listAudioDevices', []); },
    getMicConfig: function () { return request('getMicConfig', []); },
    readClipboardText: function () { return request('readClipboardText', []); },
    setMicConfig: function (cfg) { return call('setMicConfig', [cfg]); },
    joinLobby: function (code) { return call('joinLobby', [code]); },
    leaveLobby: function (id) { return call('leaveLobby', [id]); },
    createLobby: function (slug) { return call('createLobby', [slug]); },
    overlayDragStart: function () { post('overlayDragStart', []); },
    overlayDragEnd: function () { post('overlayDragEnd', []); },
    overlayResetPosition: function () { post('overlayResetPosition', []); },
    reportOverlayHeight: function (h) { post('reportOverlayHeight', [h]); }
  };
})();
