// Page API of the notification plugin: permission queries and sending.
(function () {
  const yarl = window.__YARL__;
  if (!yarl || yarl.notification) return;
  const call = (op, args) => yarl.core.invoke('plugin:notification|' + op, args);
  yarl.notification = Object.freeze({
    isPermissionGranted: () => call('is_permission_granted'),
    requestPermission: () => call('request_permission'),
    sendNotification: (options) =>
      call('notify', {options: typeof options === 'string' ? {title: options} : options}),
  });
})();
