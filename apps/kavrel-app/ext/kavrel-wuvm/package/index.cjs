'use strict';
// The addon sits beside this file in the package folder.
const native = require('./kavrel_wuvm.node');

module.exports = {
  SpikeFixtures: native.SpikeFixtures,
  KavrelEnv: native.KavrelEnv,
  DaemonBridge: native.DaemonBridge,
  KavrelNativeClient: native.KavrelNativeClient,
};
