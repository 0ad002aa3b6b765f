import { model } from '../bridge/models';

// What the add dialog starts from: a new service on the usual SSH port and web UI port.
export const defaultForwardRecord: Readonly<model.ForwardPort> = Object.freeze(
  model.ForwardPort.createFrom({ id: '', bindAddr: '127.0.0.1', password: '', port: 22, directPort: 7860 }),
);

// A fresh copy, so that each hand-over counts as a new value for the dialog.
export function newDefaultForwardRecord(): model.ForwardPort {
  return model.ForwardPort.createFrom({ ...defaultForwardRecord });
}
