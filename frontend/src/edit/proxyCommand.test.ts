import { describe, expect, it } from 'vitest';
import { model } from '../bridge/models';
import { proxyHost } from '../bridge/proxyHost';
import { defaultForwardRecord } from '../forwards/defaultForwardRecord';
import { buildRecord, commandPatternFor, proxyCommandPattern, rebuildCommand } from './proxyCommand';

// A host with both a dot and a hyphen, so look-alikes of either can be tried.
const host = 'ssh-gw.cloud.example';
const pattern = commandPatternFor(host);
const tail = '-CNg -L 7860:127.0.0.1:7860';

function parse(command: string) {
  const record = buildRecord(
    { commandText: command, labelText: 'x', passwordText: 'pw', draftRecord: model.ForwardPort.createFrom(defaultForwardRecord) },
    pattern,
    host,
  );
  return record && { port: record.port, localPort: record.localPort, directPort: record.directPort };
}

describe('proxyCommandPattern', () => {
  it.each([
    ['the platform command', `ssh -p 2222 root@${host} ${tail}`, { port: 2222, localPort: 7860, directPort: 7860 }],
    ['no -p part', `ssh root@${host} ${tail}`, { port: 22, localPort: 7860, directPort: 7860 }],
    ['no blank after ssh', `sshroot@${host} ${tail}`, { port: 22, localPort: 7860, directPort: 7860 }],
    ['tabs after ssh', `ssh\t\troot@${host} ${tail}`, { port: 22, localPort: 7860, directPort: 7860 }],
    ['a line break between -p and its number', `ssh -p\n2222 root@${host} ${tail}`, { port: 2222, localPort: 7860, directPort: 7860 }],
    ['-p directly after ssh', `ssh-p 2222 root@${host} ${tail}`, { port: 2222, localPort: 7860, directPort: 7860 }],
    ['-p number glued to the user', `ssh -p 2222root@${host} ${tail}`, { port: 2222, localPort: 7860, directPort: 7860 }],
    ['-p without white space before its number', `ssh -p2222 root@${host} ${tail}`, { port: 22, localPort: 7860, directPort: 7860 }],
    ['another option before -p', `ssh -v -p 2222 root@${host} ${tail}`, { port: 22, localPort: 7860, directPort: 7860 }],
    // What the -p part cannot take falls into the user group.
    ['-p without a number', `ssh -p root@${host} ${tail}`, { port: 22, localPort: 7860, directPort: 7860 }],
    ['a blank as the user', `ssh @${host} ${tail}`, { port: 22, localPort: 7860, directPort: 7860 }],
    ['another user name', `ssh -p 2222 admin@${host} ${tail}`, { port: 2222, localPort: 7860, directPort: 7860 }],
    ['leading zeros', `ssh -p 002222 root@${host} -CNg -L 007861:127.0.0.1:007860`, { port: 2222, localPort: 7861, directPort: 7860 }],
    ['local port 0', `ssh root@${host} -CNg -L 0:127.0.0.1:7860`, { port: 22, localPort: 0, directPort: 7860 }],
    ['ports above 65535', `ssh -p 70000 root@${host} -CNg -L 99999:localhost:123456`, { port: 70000, localPort: 99999, directPort: 123456 }],
    ['another far-side host', `ssh root@${host} -CNg -L 8080:10.0.0.5:80`, { port: 22, localPort: 8080, directPort: 80 }],
  ])('accepts %s', (_, command, expected) => {
    expect(parse(command)).toEqual(expected);
  });

  it.each([
    ['an empty text', ''],
    ['white space before ssh', ` ssh root@${host} ${tail}`],
    ['a line break before ssh', `\nssh root@${host} ${tail}`],
    ['a blank after the last number', `ssh root@${host} ${tail} `],
    ['a line break after the last number', `ssh root@${host} ${tail}\n`],
    ['two blanks before -CNg', `ssh root@${host}  ${tail}`],
    ['two blanks before -L', `ssh root@${host} -CNg  -L 7860:127.0.0.1:7860`],
    ['a tab instead of a blank', `ssh root@${host}\t${tail}`],
    ['SSH in upper case', `SSH root@${host} ${tail}`],
    ['the host in upper case', `ssh root@${host.toUpperCase()} ${tail}`],
    ['-cng in lower case', `ssh root@${host} -cng -L 7860:127.0.0.1:7860`],
    ['-l in lower case', `ssh root@${host} -CNg -l 7860:127.0.0.1:7860`],
    ...['-NCg', '-gCN', '-CgN', '-NgC', '-gNC'].map((flags) => [`the flags as ${flags}`, `ssh root@${host} ${flags} -L 7860:127.0.0.1:7860`]),
    ['another host', `ssh root@ssh.example.com ${tail}`],
    ['a dot replaced', `ssh root@ssh-gw.cloudxexample ${tail}`],
    ['a hyphen replaced', `ssh root@sshxgw.cloud.example ${tail}`],
    ['a second @ before the host', `ssh root@evil@${host} ${tail}`],
    ['the host as a suffix', `ssh root@evil${host} ${tail}`],
    ['the host with a longer name', `ssh root@${host}.evil ${tail}`],
    ['a four-part -L', `ssh root@${host} -CNg -L 127.0.0.1:7860:127.0.0.1:7860`],
    ['a two-part -L', `ssh root@${host} -CNg -L 7860:7860`],
    ['a name for the local port', `ssh root@${host} -CNg -L web:127.0.0.1:7860`],
    ['a sign on a port', `ssh root@${host} -CNg -L +7860:127.0.0.1:7860`],
  ])('rejects %s', (_, command) => {
    expect(pattern.test(command)).toBe(false);
    expect(parse(command)).toBeUndefined();
  });

  it('is built from the proxy host of the build', () => {
    expect(proxyCommandPattern.source).toBe(commandPatternFor(proxyHost).source);
    expect(proxyCommandPattern.flags).toBe('');
    expect(proxyCommandPattern.test(`ssh -p 2222 root@${proxyHost} ${tail}`)).toBe(true);
  });

  it('escapes only to match the host literally', () => {
    expect(commandPatternFor('a.b-c').source).toContain('@a\\.b\\-c ');
  });
});

describe('buildRecord', () => {
  const draftRecord = model.ForwardPort.createFrom(defaultForwardRecord);
  const command = `ssh -p 2222 root@${host} -CNg -L 7861:10.0.0.5:7860`;

  it('sends a new service with an empty id, the default bindAddr and no created_at', () => {
    const record = buildRecord({ commandText: command, labelText: 'webui', passwordText: 'pw', draftRecord }, pattern, host);
    expect(record).toBeInstanceOf(model.ForwardPort);
    expect(JSON.parse(JSON.stringify(record))).toEqual({
      id: '',
      port: 2222,
      password: 'pw',
      name: 'webui',
      bindAddr: '127.0.0.1',
      localPort: 7861,
      directPort: 7860,
    });
  });

  it('keeps the id, bindAddr and created_at of an edited record', () => {
    const edited = model.ForwardPort.createFrom({
      id: 'a3f1', port: 22, password: 'old', name: 'old', bindAddr: '192.168.1.9', localPort: 1, directPort: 2, created_at: 1767139200,
    });
    const record = buildRecord({ commandText: command, labelText: 'new', passwordText: 'new-pw', draftRecord: edited }, pattern, host);
    expect({ ...record }).toEqual({
      id: 'a3f1', port: 2222, password: 'new-pw', name: 'new', bindAddr: '192.168.1.9', localPort: 7861, directPort: 7860, created_at: 1767139200,
    });
    expect(edited.name).toBe('old');
  });

  it.each([
    ['', host],
    ['   ', '   '],
    [' label ', ' label '],
  ])('names the record %j as %j', (labelText, name) => {
    expect(buildRecord({ commandText: command, labelText, passwordText: 'pw', draftRecord }, pattern, host)?.name).toBe(name);
  });

  it('sends an empty password as it is', () => {
    expect(buildRecord({ commandText: command, labelText: '', passwordText: '', draftRecord }, pattern, host)?.password).toBe('');
  });

  it('gives nothing for a command that does not match', () => {
    expect(buildRecord({ commandText: `ssh root@other.host ${tail}`, labelText: '', passwordText: 'pw', draftRecord }, pattern, host)).toBeUndefined();
  });
});

describe('rebuildCommand', () => {
  it('writes the fields a stored record leaves out as zero ports and an empty host', () => {
    expect(rebuildCommand(model.ForwardPort.createFrom({ id: 'a', port: 22 }), host)).toBe(`ssh -p 22 root@${host} -CNg -L 0::0`);
  });

  it('gives back a command that matches and parses to the same record', () => {
    const stored = model.ForwardPort.createFrom({
      id: 'a3f1', port: 2222, password: 'pw', name: 'webui', bindAddr: '127.0.0.1', localPort: 7861, directPort: 7860, created_at: 1,
    });
    const command = rebuildCommand(stored, host);
    expect(command).toBe(`ssh -p 2222 root@${host} -CNg -L 7861:127.0.0.1:7860`);
    const again = buildRecord({ commandText: command, labelText: 'webui', passwordText: 'pw', draftRecord: stored }, pattern, host);
    expect(again).toEqual(stored);
  });
});
