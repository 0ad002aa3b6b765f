import { useCallback, useEffect, useState } from 'react';
import { Button, Listbox, ListboxItem, ScrollShadow, Spinner } from '@nextui-org/react';
import { model } from '../bridge/models';
import { BrowserOpenURL, ClipboardSetText, Environment } from '../bridge/runtime';
import { ForwardEditDialog } from '../edit/ForwardEditDialog';
import { newDefaultForwardRecord } from './defaultForwardRecord';
import { ErrorDialog } from './ErrorDialog';
import { ForwardHeader } from './ForwardHeader';
import { ForwardRowContent, type RowActions } from './ForwardRowContent';
import { localAddress, type ForwardRow } from './listState';
import { useForwardHandlers } from './useForwardHandlers';

interface EditDialogState {
  open: boolean;
  data?: model.ForwardPort;
}

function LargeSpinner() {
  return (
    <div className="flex items-center justify-center p-5">
      <Spinner size="lg" />
    </div>
  );
}

function EmptyListPrompt({ onAdd }: { onAdd: () => void }) {
  return (
    <div className="flex w-full flex-col items-center justify-center py-4">
      <span className="text-default-400">请先添加转发自定服务信息</span>
      <Button color="primary" className="mt-5" onPress={onAdd}>
        添加自定服务
      </Button>
    </div>
  );
}

export function ForwardListView() {
  const [platform, setPlatform] = useState('loading');
  const [editDialogState, setEditDialogState] = useState<EditDialogState>({ open: false });
  const [errorText, setErrorText] = useState<string>();
  const [errorDialogOpen, setErrorDialogOpen] = useState(false);

  const showError = useCallback((text: string) => {
    setErrorText(text);
    setErrorDialogOpen(true);
  }, []);
  const [listState, handlers] = useForwardHandlers(showError);

  useEffect(() => {
    Environment().then((env) => setPlatform(env.platform), () => {});
    handlers.refreshList();
  }, [handlers]);

  const openForAdd = () => setEditDialogState({ open: true, data: newDefaultForwardRecord() });
  const openWithoutRecord = () => setEditDialogState({ open: true });
  const closeEditDialog = () => setEditDialogState({ open: false, data: newDefaultForwardRecord() });

  const rowActions: RowActions = {
    onStart: handlers.onStart,
    onStop: handlers.onStop,
    onDelete: handlers.onDelete,
    onCopy: (row: ForwardRow) => void ClipboardSetText(localAddress(row.detail)),
    onOpen: (row: ForwardRow) => BrowserOpenURL(localAddress(row.detail)),
    onEdit: (row: ForwardRow) => setEditDialogState({ open: true, data: model.ForwardPort.createFrom(row.detail) }),
  };

  return (
    <div className="app">
      {platform === 'loading' ? (
        <LargeSpinner />
      ) : (
        <>
          <ForwardHeader platform={platform} onAdd={openForAdd} />
          <div className="h-[calc(100%-4rem)] w-full px-2">
            <ScrollShadow orientation="vertical" className="h-full">
              <div className="p-2">
                {listState.loading ? (
                  <LargeSpinner />
                ) : (
                  <Listbox
                    aria-label="forwards actions"
                    items={listState.data ?? []}
                    emptyContent={<EmptyListPrompt onAdd={openWithoutRecord} />}
                  >
                    {(row) => (
                      <ListboxItem
                        key={row.detail.id}
                        textValue={row.detail.name || row.detail.id}
                        classNames={{
                          base: 'p-0 bg-default/40 data-[hover=true]:bg-default/60',
                          title: 'w-full',
                        }}
                      >
                        <ForwardRowContent row={row} actions={rowActions} />
                      </ListboxItem>
                    )}
                  </Listbox>
                )}
              </div>
            </ScrollShadow>
          </div>
        </>
      )}
      <ForwardEditDialog
        open={editDialogState.open}
        data={editDialogState.data}
        onAction={handlers.onSave}
        onClose={closeEditDialog}
      />
      <ErrorDialog open={errorDialogOpen} text={errorText ?? ''} onClose={() => setErrorDialogOpen(false)} />
    </div>
  );
}
