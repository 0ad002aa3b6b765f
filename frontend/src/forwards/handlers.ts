import { AddForwardPort, DeleteForwardPort, ListForwardPort, StartForward, StopForward } from '../bridge/app';
import type { model } from '../bridge/models';
import { EventsOnce, LogInfo } from '../bridge/runtime';
import { RestartRegistry } from './restartRegistry';
import { rowsFrom, withStarting, type ListState } from './listState';

export const restartAfterDropMs = 3000;
export const retryAfterFailureMs = 5000;

// What the handlers need of the view: the list as shown at the moment they act.
export interface ListView {
  listState(): ListState;
  setListState(state: ListState): void;
  showError(text: string): void;
}

export interface ForwardHandlers {
  refreshList(): void;
  onSave(record: model.ForwardPort): void;
  onStart(id: string): void;
  onRestart(id: string): void;
  onStop(id: string): void;
  onDelete(id: string): void;
}

const success = 'success';

function stopNotice(id: string): string {
  return `forwardStop:${id}`;
}

// A call that fails in the bridge carries no reply: there is nothing to show or change.
function ignoreBridgeFailure(): void {}

export function createForwardHandlers(
  view: ListView,
  restartRegistry: RestartRegistry = new RestartRegistry(),
): ForwardHandlers {
  // Ids deleted from this page. A start still out when its record was deleted may yet answer
  // "success"; such a service must not be registered, or it would be retried for ever.
  const deleted = new Set<string>();

  const showReply = (reply: string, onSuccess: () => void) => {
    if (reply === success) onSuccess();
    else view.showError(reply);
  };

  const setStarting = (id: string, starting: boolean) => {
    view.setListState(withStarting(view.listState(), id, starting));
  };

  function refreshList(): void {
    ListForwardPort().then((list) => view.setListState(rowsFrom(list)), ignoreBridgeFailure);
  }

  function onSave(record: model.ForwardPort): void {
    AddForwardPort(record).then((reply) => showReply(reply, refreshList), ignoreBridgeFailure);
  }

  function onStart(id: string): void {
    if (!id) return;
    const row = view.listState().data?.find((r) => r.detail.id === id);
    if (row?.starting) return;
    setStarting(id, true);
    StartForward(id).then((reply) => {
      if (reply !== success) {
        view.showError(reply);
        setStarting(id, false);
        return;
      }
      if (deleted.has(id)) {
        refreshList();
        return;
      }
      restartRegistry.register(id);
      refreshList();
      EventsOnce(stopNotice(id), () => onRestart(id));
    }, ignoreBridgeFailure);
  }

  function onRestart(id: string): void {
    if (!restartRegistry.isRegistered(id)) {
      refreshList();
      return;
    }
    setStarting(id, true);
    StartForward(id).then((reply) => {
      if (reply === success) {
        refreshList();
        EventsOnce(stopNotice(id), () => {
          if (restartRegistry.isRegistered(id)) restartRegistry.schedule(id, restartAfterDropMs, onRestart);
        });
      } else if (restartRegistry.isRegistered(id)) {
        restartRegistry.schedule(id, retryAfterFailureMs, onRestart);
      }
    }, ignoreBridgeFailure);
  }

  function onStop(id: string): void {
    if (restartRegistry.isRegistered(id)) {
      LogInfo(`start to stop forward ${id}`);
      restartRegistry.unregister(id);
    }
    StopForward(id).then((reply) => showReply(reply, refreshList), ignoreBridgeFailure);
  }

  function onDelete(id: string): void {
    restartRegistry.unregister(id);
    deleted.add(id);
    DeleteForwardPort(id).then((reply) => {
      if (reply !== success) deleted.delete(id);
      showReply(reply, refreshList);
    }, ignoreBridgeFailure);
  }

  return { refreshList, onSave, onStart, onRestart, onStop, onDelete };
}
