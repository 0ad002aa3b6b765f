import { useEffect, useState } from 'react';
import { Button, Input, Modal, ModalBody, ModalContent, ModalFooter, ModalHeader, Textarea } from '@nextui-org/react';
import type { model } from '../bridge/models';
import { newDefaultForwardRecord } from '../forwards/defaultForwardRecord';
import { buildRecord, proxyCommandPattern, rebuildCommand } from './proxyCommand';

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

export function ForwardEditDialog({ open, data, onAction, onClose }: ForwardEditDialogProps) {
  const [commandText, setCommandText] = useState('');
  const [passwordText, setPasswordText] = useState('');
  const [labelText, setLabelText] = useState('');
  const [draftRecord, setDraftRecord] = useState<model.ForwardPort>(newDefaultForwardRecord);

  // Every new value of data drops what was typed for the previous one.
  useEffect(() => {
    if (data && data.id) {
      setDraftRecord(data);
      setCommandText(rebuildCommand(data));
      setPasswordText(data.password ?? '');
      setLabelText(data.name ?? '');
    } else {
      setDraftRecord(newDefaultForwardRecord());
      setCommandText('');
      setPasswordText('');
      setLabelText('');
    }
  }, [data]);

  const commandInvalid = commandText !== '' && !proxyCommandPattern.test(commandText);
  const passwordMissing = passwordText === '';
  const editing = Boolean(draftRecord.id);

  const close = () => {
    setDraftRecord(newDefaultForwardRecord());
    onClose?.();
  };

  const save = () => {
    const record = buildRecord({ commandText, labelText, passwordText, draftRecord });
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
            onValueChange={setLabelText}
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
            onValueChange={setCommandText}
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
            onValueChange={setPasswordText}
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
