import { AddForwardPort, DeleteForwardPort, ListForwardPort, StartForward, StopForward } from '../bridge/app';
import type { model } from '../bridge/models';
import { EventsOnMultiple, LogInfo } from '../bridge/runtime';
import { RestartRegistry } from './restartRegistry';
import { rowsFrom, withStarting, type ListState } from './listState';
import { StopNotices } from './stopNotices';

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
  // Ids deleted from this page. A start still out when its record was deleted may yet answer;
  // such a service must not be registered, or it would be retried for ever, and a failure of
  // it is no news to the user who deleted it.
  const deleted = new Set<string>();
  // Deleted ids whose start stood while the delete was out: if the delete fails, the service
  // stays and is the user's as after any start.
  const stoodWhileDeleting = new Set<string>();
  const notices = new StopNotices();
  // One listener per service for the page's life: listeners added per start would each
  // answer the same notice.
  const listening = new Set<string>();

  const showReply = (reply: string, onSuccess: () => void) => {
    if (reply === success) onSuccess();
    else view.showError(reply);
  };

  const setStarting = (id: string, starting: boolean) => {
    view.setListState(withStarting(view.listState(), id, starting));
  };

  const stood = (id: string) => {
    notices.stood(id);
    if (listening.has(id)) return;
    listening.add(id);
    EventsOnMultiple(stopNotice(id), () => onNotice(id), -1);
  };

  function onNotice(id: string): void {
    if (!notices.arrived(id)) return;
    const watch = restartRegistry.takeWatch(id);
    if (watch === 'atOnce') onRestart(id);
    else if (watch === 'withDelay') restartRegistry.schedule(id, restartAfterDropMs, onRestart);
    else if (!restartRegistry.isRegistered(id)) refreshList();
  }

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
        if (!deleted.has(id)) view.showError(reply);
        setStarting(id, false);
        return;
      }
      stood(id);
      if (deleted.has(id)) stoodWhileDeleting.add(id);
      else restartRegistry.register(id, 'atOnce');
      refreshList();
    }, ignoreBridgeFailure);
  }

  function onRestart(id: string): void {
    const chain = restartRegistry.entry(id)?.chain;
    if (chain === undefined) {
      refreshList();
      return;
    }
    setStarting(id, true);
    StartForward(id).then((reply) => {
      // A reply for a chain that the user has ended or replaced since changes no restart.
      const current = restartRegistry.isCurrent(id, chain);
      if (reply === success) {
        stood(id);
        if (current) restartRegistry.setWatch(id, 'withDelay');
        refreshList();
      } else if (current) {
        restartRegistry.schedule(id, retryAfterFailureMs, onRestart);
      }
    }, ignoreBridgeFailure);
  }

  function onStop(id: string): void {
    if (restartRegistry.isRegistered(id)) {
      LogInfo(`start to stop forward ${id}`);
      restartRegistry.unregister(id);
    }
    notices.ended(id);
    StopForward(id).then((reply) => showReply(reply, refreshList), ignoreBridgeFailure);
  }

  function onDelete(id: string): void {
    restartRegistry.unregister(id);
    notices.ended(id);
    deleted.add(id);
    DeleteForwardPort(id).then((reply) => {
      const stoodMeanwhile = stoodWhileDeleting.delete(id);
      if (reply !== success) {
        deleted.delete(id);
        if (stoodMeanwhile && notices.isStanding(id)) restartRegistry.register(id, 'atOnce');
      }
      showReply(reply, refreshList);
    }, ignoreBridgeFailure);
  }

  return { refreshList, onSave, onStart, onRestart, onStop, onDelete };
}
