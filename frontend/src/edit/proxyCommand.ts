import { model } from '../bridge/models';
import { proxyHost } from '../bridge/proxyHost';

// Host names hold only letters, digits, dots and hyphens; escaping every metacharacter keeps a
// dot or hyphen from matching anything but itself.
function escapeForPattern(text: string): string {
  return text.replace(/[.\-*+?^${}()|[\]\\/]/g, '\\$&');
}

export function commandPatternFor(host: string): RegExp {
  return new RegExp(
    `^ssh\\s*(?:\\-p\\s+(\\d+)\\s*)?([^@]+)@${escapeForPattern(host)} \\-CNg \\-L (\\d+):([^:]+):(\\d+)$`,
  );
}

// The one form of command the platform shows for a service.
export const proxyCommandPattern: RegExp = commandPatternFor(proxyHost);

export interface DialogInput {
  commandText: string;
  labelText: string;
  passwordText: string;
  draftRecord: model.ForwardPort;
}

// The record to save, or undefined when the command does not match.
export function buildRecord(
  { commandText, labelText, passwordText, draftRecord }: DialogInput,
  pattern: RegExp = proxyCommandPattern,
  host: string = proxyHost,
): model.ForwardPort | undefined {
  const match = pattern.exec(commandText);
  if (!match) return undefined;
  const [, sshPort, , localPort, , directPort] = match;
  return model.ForwardPort.createFrom({
    ...draftRecord,
    name: labelText === '' ? host : labelText,
    password: passwordText,
    port: sshPort === undefined ? 22 : parseInt(sshPort, 10),
    localPort: parseInt(localPort, 10),
    directPort: parseInt(directPort, 10),
  });
}

// The command shown when a stored record is edited; it matches the pattern again. The back end
// leaves zero ports and an empty bindAddr out of its records.
export function rebuildCommand(record: model.ForwardPort, host: string = proxyHost): string {
  const { port = 0, localPort = 0, bindAddr = '', directPort = 0 } = record;
  return `ssh -p ${port} root@${host} -CNg -L ${localPort}:${bindAddr}:${directPort}`;
}
