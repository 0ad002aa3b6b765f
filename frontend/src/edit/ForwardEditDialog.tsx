import { useState } from 'react';
import { Button, Input, Modal, ModalBody, ModalContent, ModalFooter, ModalHeader, Textarea } from '@nextui-org/react';
import type { model } from '../bridge/models';
import { newDefaultForwardRecord } from '../forwards/defaultForwardRecord';
import { buildRecord, proxyCommandPattern, rebuildCommand, type DialogInput } from './proxyCommand';

export interface ForwardEditDialogProps {
  open: boolean;
  data?: model.ForwardPort;
  onAction?: (record: model.ForwardPort) => void;
  onClose?: () => void;
}

function commandMessage(commandText: string, commandInvalid: boolean): string | undefined {
  if (commandText === '') return '请输入代理命令';
  if (commandInvalid) return '请输入正确的代理命令';
  return undefined;
}

// What the fields start from for a value of data: a record to edit, or nothing typed.
function inputFrom(data: model.ForwardPort | undefined): DialogInput {
  if (data && data.id) {
    return {
      draftRecord: data,
      commandText: rebuildCommand(data),
      passwordText: data.password ?? '',
      labelText: data.name ?? '',
    };
  }
  return { draftRecord: newDefaultForwardRecord(), commandText: '', passwordText: '', labelText: '' };
}

export function ForwardEditDialog({ open, data, onAction, onClose }: ForwardEditDialogProps) {
  const [input, setInput] = useState(() => inputFrom(data));
  const [inputFor, setInputFor] = useState(data);
  // Every new value of data drops what was typed for the previous one, before it is drawn.
  if (data !== inputFor) {
    setInputFor(data);
    setInput(inputFrom(data));
  }
  const { commandText, passwordText, labelText, draftRecord } = input;
  const setField = (field: 'commandText' | 'passwordText' | 'labelText') => (value: string) =>
    setInput((current) => ({ ...current, [field]: value }));

  const commandInvalid = commandText !== '' && !proxyCommandPattern.test(commandText);
  const passwordMissing = passwordText === '';
  const editing = Boolean(draftRecord.id);

  const close = () => {
    setInput((current) => ({ ...current, draftRecord: newDefaultForwardRecord() }));
    onClose?.();
  };

  const save = () => {
    const record = buildRecord(input);
    if (!record) return;
    onAction?.(record);
    close();
  };

  const message = commandMessage(commandText, commandInvalid);
  return (
    <Modal isOpen={open} onClose={close} placement="top-center">
      <ModalContent>
        <ModalHeader className="flex flex-col gap-1 text-default-800">
          {editing ? '修改自定义服务' : '添加自定义服务'}
        </ModalHeader>
        <ModalBody className="text-default-800">
          <Input
            autoFocus
            label="标签"
            variant="bordered"
            value={labelText}
            onValueChange={setField('labelText')}
          />
          <Textarea
            label="代理命令"
            placeholder="请粘贴或输入代理命令"
            variant="bordered"
            isRequired
            minRows={3}
            maxRows={8}
            validationBehavior="aria"
            value={commandText}
            onValueChange={setField('commandText')}
            isInvalid={commandInvalid}
            description={commandInvalid ? undefined : message}
            errorMessage={commandInvalid ? message : undefined}
          />
          <Input
            label="ssh密码"
            placeholder="请输入 ssh 密码"
            type="password"
            variant="bordered"
            isRequired
            validationBehavior="aria"
            isInvalid={false}
            value={passwordText}
            onValueChange={setField('passwordText')}
            description={passwordMissing ? '请输入ssh密码' : undefined}
          />
        </ModalBody>
        <ModalFooter>
          <Button color="danger" variant="flat" onPress={close}>
            关闭
          </Button>
          <Button color="primary" onPress={save}>
            {editing ? '更新' : '添加'}
          </Button>
        </ModalFooter>
      </ModalContent>
    </Modal>
  );
}
