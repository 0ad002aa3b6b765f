import { describe, expect, it } from 'vitest';
import { model } from './models';

const record = {
  id: '0b7c6a2e-3f0e-4c55-9a51-7d7f0c3a9e11',
  port: 2222,
  password: 'pw',
  name: 'webui',
  bindAddr: '127.0.0.1',
  localPort: 7861,
  directPort: 7860,
  created_at: 1767139200,
};
const recordKeys = ['id', 'port', 'password', 'name', 'bindAddr', 'localPort', 'directPort', 'created_at'];

describe.each([
  { type: 'ForwardPort', make: model.ForwardPort.createFrom, keys: recordKeys },
  { type: 'ForwardPortResult', make: model.ForwardPortResult.createFrom, keys: [...recordKeys, 'isRunning'] },
])('$type.createFrom', ({ make, keys }) => {
  const source = { ...record, isRunning: true };

  it('copies its own fields from an object, in declaration order', () => {
    const made = make(source);
    expect(Object.keys(made)).toEqual(keys);
    for (const key of keys) expect(made[key as keyof typeof made]).toBe(source[key as keyof typeof source]);
  });

  it('gives the same instance for the JSON text as for the object', () => {
    expect(make(JSON.stringify(source))).toEqual(make(source));
  });

  it('has every field as an own undefined property without a source', () => {
    const made = make();
    expect(Object.keys(made)).toEqual(keys);
    expect(Object.values(made).every((v) => v === undefined)).toBe(true);
    expect(JSON.stringify(made)).toBe('{}');
  });

  it('drops keys the type does not have and converts nothing', () => {
    const made = make({ ...source, extra: 'x', port: '22' });
    expect(made).not.toHaveProperty('extra');
    expect(made.port).toBe('22');
  });
});

it('ForwardPort.createFrom of a list row drops isRunning', () => {
  const made = model.ForwardPort.createFrom({ ...record, isRunning: true });
  expect(made).not.toHaveProperty('isRunning');
  expect({ ...made }).toEqual(record);
});
